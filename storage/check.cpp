#include "storage/check.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "storage/btree.h"
#include "storage/handles.h"

namespace {

std::string at(const char* what, recpos p) { return std::string(what) + " at " + std::to_string(p); }

struct index_walk {
  const checked_file& f;
  const std::set<recpos>& live;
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
    read_at(f.index_fd, pos, buf.data(), NODESIZE);
    return true;
  }

  // Walks the subtree at pos; low and high bound its keys (null: none).
  void walk(recpos pos, int depth, const u8* low, const u8* high) {
    if (!fault.empty()) return;
    if (depth >= MAXKEY) { fault = "index: the tree is deeper than 32 levels (a loop?)"; return; }
    if (!nodes.insert(pos).second) { fault = at("index: node reached twice", pos); return; }
    std::array<u8, NODESIZE> buf{};
    if (!pread_node(pos, buf)) return;
    const node_view n{buf.data()};
    const int count = n.count();
    if (count < 0 || count >= order) { fault = at("index: key count out of range in node", pos); return; }
    if (pos != 0 && count < (order - 1) / 2 - 1) { fault = at("index: node below the smallest allowed count", pos); return; }
    for (int i = 0; i < count; ++i) {
      if (i > 0 && compare_keys(n.key(i - 1), n.key(i)) >= 0) { fault = at("index: keys out of order in node", pos); return; }
      if ((low != nullptr && compare_keys(low, n.key(i)) >= 0) || (high != nullptr && compare_keys(n.key(i), high) >= 0)) {
        fault = at("index: key outside its parent's bounds in node", pos);
        return;
      }
      const recpos d = n.data_pos(i);
      if (live.count(d) == 0) { fault = at("index: key names a record that is not live, in node", pos); return; }
      std::vector<u8> rec(static_cast<std::size_t>(f.rec_len));
      read_at(f.data_fd, d, rec.data(), f.rec_len);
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
      const node_view c{copy[0].data()};
      if (is_nil(c.child(i))) { fault = at("index: internal node missing a child", pos); return; }
      walk(c.child(i), depth + 1, i == 0 ? low : c.key(i - 1), i == count ? high : c.key(i));
    }
  }
};

}  // namespace

std::string check_data_file(const checked_file& f) {
  const recpos size = file_size(f.data_fd);
  if (size % f.rec_len != 0) return "data file size is not a whole number of records";
  const recpos capacity = size / f.rec_len;
  auto valid = [&](recpos p) { return p >= 0 && p % f.rec_len == 0 && p <= size - f.rec_len; };
  const file_header h = read_header(f.header_off);

  std::set<recpos> live;
  recpos prev = NIL;
  for (recpos p = h.first; !is_nil(p);) {
    if (!valid(p)) return at("chain: link outside the file", p);
    if (!live.insert(p).second || static_cast<recpos>(live.size()) > capacity) return at("chain: loops back to", p);
    u8 links[8];
    read_at(f.data_fd, p, links, 8);
    if (get_i32(links + 4) != prev) return at("chain: prev link does not name the previous record, at", p);
    prev = p;
    p = get_i32(links);
  }
  if (h.last != prev) return "chain: header's last does not name the chain's last record";
  if (is_nil(h.first) != is_nil(h.last)) return "chain: header's first and last disagree";

  std::set<recpos> freed;
  for (recpos p = h.free_head; !is_nil(p); p = read_recpos(f.data_fd, p)) {
    if (!valid(p)) return at("free list: link outside the file", p);
    if (live.count(p) != 0) return at("free list: holds a live record", p);
    if (!freed.insert(p).second) return at("free list: loops back to", p);
  }

  if (f.index_fd < 0) return "";
  index_fd = f.index_fd;
  key_len = f.klen;
  set_order();
  index_walk w{f, live, file_size(f.index_fd), {}, {}, -1, {}};
  if (w.size % NODESIZE != 0) return "index: file size is not a whole number of nodes";
  if (w.size > 0) w.walk(0, 0, nullptr, nullptr);
  if (!w.fault.empty()) return w.fault;
  for (recpos p : live)
    if (w.indexed[p] != 1) return at("index: live record not indexed exactly once", p);

  std::set<recpos> free_nodes;
  const recpos head = read_recpos(misc_fd, f.header_off + INDEX_FREE_OFFSET);
  for (recpos p = head; !is_nil(p); p = read_recpos(f.index_fd, p)) {
    if (p < 0 || p % NODESIZE != 0 || p > w.size - NODESIZE) return at("index free list: link outside the file", p);
    if (w.nodes.count(p) != 0) return at("index free list: holds a node of the tree", p);
    if (!free_nodes.insert(p).second) return at("index free list: loops back to", p);
  }
  return "";
}
