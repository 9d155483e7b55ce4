#include "storage/check.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <unistd.h>

#include "storage/btree.h"

namespace {

// The checker reads the files as they are on disk, never through the
// program's cache, and reports a short read instead of ending the process.
bool pread_all(int fd, recpos pos, void* buf, int n) {
  if (pos < 0) return false;
  return ::pread(fd, buf, static_cast<std::size_t>(n), pos) == n;
}
recpos fd_size(int fd) {
  const off_t s = ::lseek(fd, 0, SEEK_END);
  return s < 0 || s > INT32_MAX ? -1 : static_cast<recpos>(s);
}

std::string at(const char* what, recpos p) { return std::string(what) + " at " + std::to_string(p); }

struct index_walk {
  const checked_file& f;
  const std::set<recpos>& live;
  int order;
  recpos size;
  std::set<recpos> nodes;
  std::map<recpos, int> indexed;  // record position -> times named
  int leaf_depth = -1;
  std::string fault;

  bool pread_node(recpos pos, std::array<u8, NODESIZE>& buf) {
    if (pos < 0 || pos % NODESIZE != 0 || pos > size - NODESIZE) {
      fault = at("index: child link outside the file", pos);
      return false;
    }
    if (!pread_all(f.index_fd, pos, buf.data(), NODESIZE)) {
      fault = at("index: node cannot be read", pos);
      return false;
    }
    return true;
  }

  // Walks the subtree at pos; low and high bound its keys (null: none).
  void walk(recpos pos, int depth, const u8* low, const u8* high) {
    if (!fault.empty()) return;
    if (depth >= MAX_DEPTH) { fault = "index: the tree is deeper than 32 levels (a loop?)"; return; }
    if (!nodes.insert(pos).second) { fault = at("index: node reached twice", pos); return; }
    std::array<u8, NODESIZE> buf{};
    if (!pread_node(pos, buf)) return;
    const node_view n{buf.data(), order, f.klen};
    const int count = n.count();
    if (count < 0 || count >= order) { fault = at("index: key count out of range in node", pos); return; }
    if (pos != 0 && count < (order - 1) / 2 - 1) { fault = at("index: node below the smallest allowed count", pos); return; }
    for (int i = 0; i < count; ++i) {
      if (i > 0 && compare_keys(n.key(i - 1), n.key(i), f.klen) >= 0) { fault = at("index: keys out of order in node", pos); return; }
      if ((low != nullptr && compare_keys(low, n.key(i), f.klen) >= 0) || (high != nullptr && compare_keys(n.key(i), high, f.klen) >= 0)) {
        fault = at("index: key outside its parent's bounds in node", pos);
        return;
      }
      const recpos d = n.data_pos(i);
      if (live.count(d) == 0) { fault = at("index: key names a record that is not live, in node", pos); return; }
      std::vector<u8> rec(static_cast<std::size_t>(f.rec_len));
      if (!pread_all(f.data_fd, d, rec.data(), f.rec_len)) { fault = at("index: record cannot be read", d); return; }
      if (std::memcmp(rec.data() + f.key_off, n.key(i), static_cast<std::size_t>(f.klen)) != 0) {
        fault = at("index: key differs from its record's key field, record", d);
        return;
      }
      ++indexed[d];
    }
    if (n.is_leaf()) {
      for (int i = 0; i <= count; ++i)
        if (!is_nil(n.child(i))) { fault = at("index: leaf with a child link, node", pos); return; }
      if (leaf_depth < 0) leaf_depth = depth;
      else if (leaf_depth != depth) fault = at("index: leaves at different depths, node", pos);
      return;
    }
    if (count == 0) { fault = at("index: internal node without keys", pos); return; }
    std::vector<std::array<u8, NODESIZE>> copy(1, buf);
    for (int i = 0; i <= count && fault.empty(); ++i) {
      const node_view c{copy[0].data(), order, f.klen};
      if (is_nil(c.child(i))) { fault = at("index: internal node missing a child", pos); return; }
      walk(c.child(i), depth + 1, i == 0 ? low : c.key(i - 1), i == count ? high : c.key(i));
    }
  }
};

}  // namespace

std::string check_data_file(const checked_file& f) {
  const recpos size = fd_size(f.data_fd);
  if (size < 0) return "data file cannot be read";
  const recpos misc_size = fd_size(f.misc_fd);
  if (misc_size != MISC_SIZE) return "misc.dat is not 44 bytes";
  if (size % f.rec_len != 0) return "data file size is not a whole number of records";
  const recpos capacity = size / f.rec_len;
  auto valid = [&](recpos p) { return p >= 0 && p % f.rec_len == 0 && p <= size - f.rec_len; };
  u8 hb[HEADER_SIZE];
  if (!pread_all(f.misc_fd, f.header_off, hb, HEADER_SIZE)) return "misc.dat cannot be read";
  const file_header h{get_i32(hb), get_i32(hb + 4), get_i32(hb + 8)};
  auto link_at = [](int fd, recpos p) {
    u8 b[4];
    return pread_all(fd, p, b, 4) ? get_i32(b) : NIL;
  };

  std::set<recpos> live;
  recpos prev = NIL;
  for (recpos p = h.first; !is_nil(p);) {
    if (!valid(p)) return at("chain: link outside the file", p);
    if (!live.insert(p).second || static_cast<recpos>(live.size()) > capacity) return at("chain: loops back to", p);
    u8 links[8];
    if (!pread_all(f.data_fd, p, links, 8)) return at("chain: record cannot be read", p);
    if (get_i32(links + 4) != prev) return at("chain: prev link does not name the previous record, at", p);
    prev = p;
    p = get_i32(links);
  }
  if (h.last != prev) return "chain: header's last does not name the chain's last record";
  if (is_nil(h.first) != is_nil(h.last)) return "chain: header's first and last disagree";

  std::set<recpos> freed;
  for (recpos p = h.free_head; !is_nil(p); p = link_at(f.data_fd, p)) {
    if (!valid(p)) return at("free list: link outside the file", p);
    if (live.count(p) != 0) return at("free list: holds a live record", p);
    if (!freed.insert(p).second) return at("free list: loops back to", p);
  }

  if (f.index_fd < 0) return "";
  const int order = index_order(f.klen);
  index_walk w{f, live, order, fd_size(f.index_fd), {}, {}, -1, {}};
  if (w.size % NODESIZE != 0) return "index: file size is not a whole number of nodes";
  if (w.size > 0) w.walk(0, 0, nullptr, nullptr);
  if (!w.fault.empty()) return w.fault;
  for (recpos p : live)
    if (w.indexed[p] != 1) return at("index: live record not indexed exactly once", p);

  std::set<recpos> free_nodes;
  u8 hd[4];
  if (!pread_all(f.misc_fd, f.header_off + INDEX_FREE_OFFSET, hd, 4)) return "misc.dat cannot be read";
  for (recpos p = get_i32(hd); !is_nil(p); p = link_at(f.index_fd, p)) {
    if (p < 0 || p % NODESIZE != 0 || p > w.size - NODESIZE) return at("index free list: link outside the file", p);
    if (w.nodes.count(p) != 0) return at("index free list: holds a node of the tree", p);
    if (!free_nodes.insert(p).second) return at("index free list: loops back to", p);
  }
  return "";
}
