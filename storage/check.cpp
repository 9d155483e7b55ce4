// The checker reads each data file once, in large blocks, keeping only the
// leading bytes of each record that the cross-checks need (links, key,
// owner-chain fields); index nodes are read one at a time during the walk.
// Every record and node gets a state byte, which bounds every walk: a
// chain, free list or tree that reaches something twice is a fault, not a
// loop.  The formats are those of storage/layout.h.
#include "storage/check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "storage/file_set.h"
#include "storage/io.h"
#include "storage/tree_walk.h"

namespace {

enum : u8 { LIVE = 1, FREE = 2, CLAIMED = 4, IN_TREE = 8 };

// A key for a message: printable bytes as they are, others as \xNN,
// trailing blanks dropped.
std::string key_words(const u8* k, int n) {
  while (n > 0 && k[n - 1] == ' ') --n;
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (k[i] >= 0x20 && k[i] < 0x7F && k[i] != '\'' && k[i] != '\\') {
      s += static_cast<char>(k[i]);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[k[i] >> 4];
      s += hex[k[i] & 15];
    }
  }
  return "'" + s + "'";
}

std::string num(std::int64_t v) { return std::to_string(v); }

struct sink {
  const check_options& opt;
  check_result& res;
  void fault(std::string s) {
    ++res.fault_count;
    if (res.faults.size() < opt.max_faults) res.faults.push_back(std::move(s));
  }
  void io(const std::string& file, const char* what) {
    res.io_error = true;
    fault(file + ": " + what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
  }
  void progress(const char* stage, std::uint64_t done, std::uint64_t total) const {
    if (opt.progress) opt.progress(stage, done, total);
  }
  std::string key(const u8* k, int n) const { return opt.key_text ? opt.key_text(k, n) : key_words(k, n); }
};

struct header {
  recpos free_head = NIL, first = NIL, last = NIL;
};

// One data file, its records' leading bytes and their states.
struct data_file {
  data_file(std::string n, int f, int len, int k, header hd) : name(std::move(n)), fd(f), rec_len(len), keep(k), h(hd) {}
  std::string name;
  int fd;
  int rec_len;
  int keep;  // leading bytes kept of each record
  header h;
  recpos count = 0;
  std::vector<u8> kept;
  std::vector<u8> state;
  std::int64_t live = 0, freed = 0;

  bool valid(recpos p) const { return p >= 0 && p % rec_len == 0 && p / rec_len < count; }
  std::size_t index(recpos p) const { return static_cast<std::size_t>(p / rec_len); }
  const u8* rec(recpos p) const { return kept.data() + index(p) * static_cast<std::size_t>(keep); }
  std::string at(recpos p) const { return name + ": record " + num(p) + ": "; }

  bool load(sink& out) {
    errno = 0;
    const std::int64_t size = file_size(fd);
    if (size < 0) {
      out.io(name, "cannot take the size");
      return false;
    }
    if (size % rec_len != 0)
      out.fault(name + ": size " + num(size) + " is not a whole number of " + num(rec_len) + "-byte records");
    const std::int64_t whole = std::min<std::int64_t>(size / rec_len, INT32_MAX / rec_len);
    count = static_cast<recpos>(whole);
    kept.assign(static_cast<std::size_t>(count) * static_cast<std::size_t>(keep), 0);
    state.assign(static_cast<std::size_t>(count), 0);
    // Read in blocks of up to 32768 records, never more than the file
    // holds: a small shop is checked without megabytes to clear.
    const recpos block_records = std::min<recpos>(32768, count);
    std::vector<u8> block(static_cast<std::size_t>(block_records) * static_cast<std::size_t>(rec_len));
    for (recpos first = 0; first < count; first += block_records) {
      const recpos n = std::min(block_records, count - first);
      errno = 0;
      if (!read_full(fd, block.data(), static_cast<std::size_t>(n) * static_cast<std::size_t>(rec_len),
                     static_cast<off_t>(first) * rec_len)) {
        out.io(name, ("read failed or came up short in the block at record " + num(std::int64_t{first} * rec_len)).c_str());
        return false;
      }
      for (recpos i = 0; i < n; ++i)
        std::memcpy(kept.data() + static_cast<std::size_t>(first + i) * static_cast<std::size_t>(keep),
                    block.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(rec_len),
                    static_cast<std::size_t>(keep));
      out.progress(name.c_str(), static_cast<std::uint64_t>(first + n), static_cast<std::uint64_t>(count));
    }
    return true;
  }

  // The chain from the header's first record along next, prev checked
  // against the record before.
  void walk_chain(sink& out) {
    recpos prev = NIL;
    bool whole = true;
    for (recpos p = h.first; !is_nil(p);) {
      if (!valid(p)) {
        out.fault((is_nil(prev) ? name + ": header: first " : at(prev) + "next ") + num(p) + " names no record of the file");
        whole = false;
        break;
      }
      u8& s = state[index(p)];
      if (s & LIVE) {
        out.fault(at(prev) + "the chain loops back to record " + num(p));
        whole = false;
        break;
      }
      s |= LIVE;
      ++live;
      const recpos back = get_i32(rec(p) + L_PREV);
      if (back != prev) out.fault(at(p) + "prev is " + num(back) + ", the record before it is " + num(prev));
      prev = p;
      p = get_i32(rec(p));
    }
    if (whole && h.last != prev)
      out.fault(name + ": header: last is " + num(h.last) + ", the chain ends at " + num(prev));
  }

  void walk_free_list(sink& out) {
    recpos from = NIL;
    for (recpos p = h.free_head; !is_nil(p);) {
      const std::string link = is_nil(from) ? name + ": header: free list head " : at(from) + "free list link ";
      if (!valid(p)) {
        out.fault(link + num(p) + " names no record of the file");
        return;
      }
      u8& s = state[index(p)];
      if (s & LIVE) {
        out.fault(link + num(p) + " names a live record");
        return;
      }
      if (s & FREE) {
        out.fault(link + num(p) + " loops back");
        return;
      }
      s |= FREE;
      ++freed;
      from = p;
      p = get_i32(rec(p));
    }
  }

  void report_lost_records(sink& out) const {
    for (recpos i = 0; i < count; ++i)
      if ((state[static_cast<std::size_t>(i)] & (LIVE | FREE)) == 0)
        out.fault(at(i * rec_len) + "neither on the chain nor on the free list");
  }
};

// One index file against its data file.
struct index_file : tree_visitor {
  index_file(std::string n, int f, data_file& d, int koff, recpos head)
      : name(std::move(n)), fd(f), data(d), key_off(koff), free_head(head) {}
  std::string name;
  int fd;
  data_file& data;
  int key_off;
  recpos free_head;
  sink* out_ = nullptr;
  recpos nodes = 0;
  std::vector<u8> node_state;
  std::vector<u8> named;  // per record: how many keys name it (at most 255)
  int leaf_depth = -1;
  std::int64_t freed = 0, walked = 0;

  std::string at(recpos p) const { return name + ": node " + num(p) + ": "; }
  bool valid_node(recpos p) const { return p >= 0 && p % NODESIZE == 0 && p / NODESIZE < nodes; }

  void check(sink& out) {
    errno = 0;
    const std::int64_t size = file_size(fd);
    if (size < 0) {
      out.io(name, "cannot take the size");
      return;
    }
    if (size % NODESIZE != 0) out.fault(name + ": size " + num(size) + " is not a whole number of 512-byte nodes");
    nodes = static_cast<recpos>(std::min<std::int64_t>(size / NODESIZE, INT32_MAX / NODESIZE));
    node_state.assign(static_cast<std::size_t>(nodes), 0);
    named.assign(static_cast<std::size_t>(data.count), 0);
    out_ = &out;
    const std::vector<u8> reached = walk_tree(nodes, [this](recpos p, u8* b) -> const u8* {
      errno = 0;
      return read_full(fd, b, NODESIZE, p) ? b : nullptr;
    }, *this);
    for (std::size_t i = 0; i < reached.size(); ++i)
      if (reached[i] != 0) node_state[i] |= IN_TREE;
    walk_free_list(out);
    for (recpos i = 0; i < nodes; ++i)
      if (node_state[static_cast<std::size_t>(i)] == 0)
        out.fault(at(i * NODESIZE) + "neither in the tree nor on the free list");
  }

  int height() const { return leaf_depth + 1; }

  void skipped(recpos from, int i, recpos to, skipped_link why) override {
    if (why == skipped_link::too_deep) out_->fault(at(to) + "deeper than " + num(MAX_DEPTH) + " levels");
    else if (why == skipped_link::twice) out_->fault(at(to) + "reached twice in the tree");
    else out_->fault(at(from) + "child link " + num(i) + " is " + num(to) + ", not a node of the file");
  }

  void unreadable(recpos pos) override { out_->io(at(pos), "read failed"); }

  bool node(recpos pos, int depth, node_ref n, const u8* low, const u8* high) override {
    if (++walked % 4096 == 0) out_->progress(name.c_str(), static_cast<std::uint64_t>(walked), static_cast<std::uint64_t>(nodes));
    const int count = n.count();
    if (!n.count_fits()) {
      out_->fault(at(pos) + "key count " + num(count) + " outside 0.." + num(ORDER - 1));
      return false;
    }
    const int least = smallest_count(ORDER);
    if (pos != 0 && count < least) out_->fault(at(pos) + num(count) + " keys, fewer than the " + num(least) + " a node keeps");
    for (int i = 0; i < count; ++i) check_entry(*out_, pos, n, i, i == 0 ? low : n.key(i - 1), high);
    if (n.is_leaf()) {
      for (int i = 1; i <= count; ++i)
        if (!is_nil(n.child(i))) {
          out_->fault(at(pos) + "a leaf (first child NIL) with child link " + num(i));
          break;
        }
      if (leaf_depth < 0) leaf_depth = depth;
      else if (leaf_depth != depth)
        out_->fault(at(pos) + "a leaf at depth " + num(depth) + ", other leaves are at depth " + num(leaf_depth));
      return false;
    }
    if (count == 0) {
      out_->fault(at(pos) + "an inner node without keys");
      return false;
    }
    return true;
  }

  // Key i of a node: in order after prev (the previous key or the lower
  // bound), below high, naming a live record that carries it.
  void check_entry(sink& out, recpos pos, node_ref n, int i, const u8* prev, const u8* high) {
    const u8* k = n.key(i);
    if (prev != nullptr && compare_keys(prev, k) >= 0)
      out.fault(at(pos) + "key " + out.key(k, KEY_LEN) + " is not above " + out.key(prev, KEY_LEN));
    if (high != nullptr && compare_keys(k, high) >= 0)
      out.fault(at(pos) + "key " + out.key(k, KEY_LEN) + " is not below its parent's " + out.key(high, KEY_LEN));
    const recpos d = n.data_pos(i);
    if (!data.valid(d)) {
      out.fault(at(pos) + "key " + out.key(k, KEY_LEN) + " names " + num(d) + ", not a record of " + data.name);
      return;
    }
    if ((data.state[data.index(d)] & LIVE) == 0) {
      out.fault(at(pos) + "key " + out.key(k, KEY_LEN) + " names record " + num(d) + " of " + data.name + ", which is not live");
      return;
    }
    const u8* field = data.rec(d) + key_off;
    if (compare_keys(field, k) != 0) {
      out.fault(at(pos) + "key " + out.key(k, KEY_LEN) + " names record " + num(d) + ", whose key is " + out.key(field, KEY_LEN));
      return;
    }
    u8& times = named[data.index(d)];
    if (times < 255) ++times;
  }

  void walk_free_list(sink& out) {
    recpos from = NIL;
    for (recpos p = free_head; !is_nil(p);) {
      const std::string link = is_nil(from) ? name + ": free list head in misc.dat " : at(from) + "free list link ";
      if (!valid_node(p)) {
        out.fault(link + num(p) + " names no node of the file");
        return;
      }
      u8& s = node_state[static_cast<std::size_t>(p / NODESIZE)];
      if (s & IN_TREE) {
        out.fault(link + num(p) + " names a node of the tree");
        return;
      }
      if (s & FREE) {
        out.fault(link + num(p) + " loops back");
        return;
      }
      s |= FREE;
      ++freed;
      u8 next[4];
      errno = 0;
      if (!read_full(fd, next, 4, p)) {
        out.io(at(p), "read failed");
        return;
      }
      from = p;
      p = get_i32(next);
    }
  }

  // Each live record named by exactly one key.  A live record no key names
  // is a fault unless an indexed record has the same key: then it is a
  // duplicate that repair kept out of the index, counted.
  std::int64_t check_records(sink& out) const {
    std::vector<recpos> unnamed;
    for (recpos i = 0; i < data.count; ++i) {
      const auto x = static_cast<std::size_t>(i);
      if ((data.state[x] & LIVE) == 0) continue;
      if (named[x] == 0) unnamed.push_back(i * data.rec_len);
      else if (named[x] > 1) out.fault(data.at(i * data.rec_len) + "named by " + num(named[x]) + " index keys");
    }
    if (unnamed.empty()) return 0;
    std::vector<const u8*> keys;
    for (recpos i = 0; i < data.count; ++i)
      if (named[static_cast<std::size_t>(i)] != 0) keys.push_back(data.rec(i * data.rec_len) + key_off);
    auto less = [](const u8* a, const u8* b) { return compare_keys(a, b) < 0; };
    std::sort(keys.begin(), keys.end(), less);
    std::int64_t duplicates = 0;
    for (recpos p : unnamed) {
      const u8* k = data.rec(p) + key_off;
      if (std::binary_search(keys.begin(), keys.end(), k, less)) ++duplicates;
      else out.fault(data.at(p) + "key " + out.key(k, KEY_LEN) + " is not in " + name);
    }
    return duplicates;
  }
};

// The first and last transaction of each live customer, walked along
// chain_next: each link names a live transaction not yet on a chain, whose
// owner is the customer and whose chain_prev names the one before.
void check_owner_chains(sink& out, const data_file& customers, data_file& transactions) {
  for (recpos i = 0; i < customers.count; ++i) {
    if ((customers.state[static_cast<std::size_t>(i)] & LIVE) == 0) continue;
    if (i % 65536 == 0) out.progress("owner chains", static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(customers.count));
    const recpos c = i * customers.rec_len;
    const recpos last = get_i32(customers.rec(c) + C_LAST_TRANSACTION);
    recpos prev = NIL;
    bool whole = true;
    for (recpos p = get_i32(customers.rec(c) + C_FIRST_TRANSACTION); !is_nil(p);) {
      const std::string from =
          is_nil(prev) ? customers.at(c) + "first transaction " : transactions.at(prev) + "chain_next ";
      if (!transactions.valid(p)) {
        out.fault(from + num(p) + " names no record of " + transactions.name);
        whole = false;
        break;
      }
      u8& s = transactions.state[transactions.index(p)];
      if ((s & LIVE) == 0) {
        out.fault(from + num(p) + " names a transaction that is not live");
        whole = false;
        break;
      }
      if (s & CLAIMED) {
        out.fault(from + num(p) + " names a transaction already on a chain (customer " + num(c) + ")");
        whole = false;
        break;
      }
      s |= CLAIMED;
      const u8* t = transactions.rec(p);
      if (get_i32(t + T_OWNER) != c)
        out.fault(transactions.at(p) + "owner is " + num(get_i32(t + T_OWNER)) + ", it is on the chain of customer " + num(c));
      if (get_i32(t + T_CHAIN_PREV) != prev)
        out.fault(transactions.at(p) + "chain_prev is " + num(get_i32(t + T_CHAIN_PREV)) + ", the transaction before it is " +
                  num(prev));
      prev = p;
      p = get_i32(t + T_CHAIN_NEXT);
    }
    if (whole && last != prev)
      out.fault(customers.at(c) + "last transaction is " + num(last) + ", its chain ends at " + num(prev));
  }
}

header header_at(const std::array<u8, MISC_SIZE>& misc, int off) {
  return {get_i32(misc.data() + off + H_FREE_HEAD), get_i32(misc.data() + off + H_FIRST), get_i32(misc.data() + off + H_LAST)};
}

// misc.dat, which must be exactly 44 bytes; missing bytes read as NIL.
bool load_misc(sink& out, int fd, std::array<u8, MISC_SIZE>& misc) {
  misc.fill(0xFF);
  errno = 0;
  const std::int64_t size = file_size(fd);
  if (size < 0) {
    out.io(FILE_NAMES[MISC_DAT], "cannot take the size");
    return false;
  }
  if (size != MISC_SIZE) out.fault(std::string(FILE_NAMES[MISC_DAT]) + ": size " + num(size) + ", not " + num(MISC_SIZE) + " bytes");
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size, MISC_SIZE));
  errno = 0;
  if (!read_full(fd, misc.data(), n, 0)) {
    out.io(FILE_NAMES[MISC_DAT], "read failed");
    return false;
  }
  return true;
}

}  // namespace

check_result check_shop(const shop_fds& fds, const check_options& options) {
  check_result res;
  sink out{options, res};
  std::array<u8, MISC_SIZE> misc{};
  if (!load_misc(out, fds[MISC_DAT], misc)) return res;
  data_file transactions{FILE_NAMES[TRANSACTION_DAT], fds[TRANSACTION_DAT], TRANSACTION_LEN, T_CHAIN_PREV + 4, header_at(misc, TRANSACTION_HEADER)};
  data_file customers{FILE_NAMES[CUSTOMER_DAT], fds[CUSTOMER_DAT], CUSTOMER_LEN, C_LAST_TRANSACTION + 4, header_at(misc, CUSTOMER_HEADER)};
  data_file videos{FILE_NAMES[VIDEO_DAT], fds[VIDEO_DAT], VIDEO_LEN, V_TITLE + KEY_LEN, header_at(misc, VIDEO_HEADER)};
  for (data_file* f : {&transactions, &customers, &videos}) {
    if (!f->load(out)) return res;
    f->walk_chain(out);
    f->walk_free_list(out);
    f->report_lost_records(out);
  }
  index_file customer_idx{FILE_NAMES[CUSTOMER_IDX], fds[CUSTOMER_IDX], customers, C_ACCOUNT_NAME,
                          get_i32(misc.data() + CUSTOMER_HEADER + INDEX_FREE_OFFSET)};
  index_file video_idx{FILE_NAMES[VIDEO_IDX], fds[VIDEO_IDX], videos, V_TITLE,
                       get_i32(misc.data() + VIDEO_HEADER + INDEX_FREE_OFFSET)};
  customer_idx.check(out);
  res.counts.duplicate_customers = customer_idx.check_records(out);
  video_idx.check(out);
  res.counts.duplicate_videos = video_idx.check_records(out);
  check_owner_chains(out, customers, transactions);

  check_counts& c = res.counts;
  c.videos = videos.live;
  c.customers = customers.live;
  c.transactions = transactions.live;
  for (u8 s : transactions.state)
    if ((s & LIVE) && !(s & CLAIMED)) ++c.left_behind;
  c.free_transactions = transactions.freed;
  c.free_customers = customers.freed;
  c.free_videos = videos.freed;
  c.free_customer_nodes = customer_idx.freed;
  c.free_video_nodes = video_idx.freed;
  c.customer_index_height = customer_idx.height();
  c.video_index_height = video_idx.height();
  return res;
}

namespace {
std::string first_fault(file_set& fs, const record_file& d, int index_file_no, int key_off, int key_len) {
  check_result res;
  const check_options options{1, {}, {}};
  sink out{options, res};
  std::array<u8, MISC_SIZE> misc{};
  if (!load_misc(out, fs.fd(MISC_DAT), misc)) return res.faults.front();
  const bool keyed = index_file_no >= 0;
  const int keep = keyed ? std::max(8, key_off + key_len) : 8;
  data_file data{"data file", fs.fd(d.file), d.rec_len, keep, header_at(misc, d.header_off)};
  if (data.load(out)) {
    data.walk_chain(out);
    data.walk_free_list(out);
    data.report_lost_records(out);
    if (keyed) {
      index_file index{"index", fs.fd(index_file_no), data, key_off,
                       get_i32(misc.data() + d.header_off + INDEX_FREE_OFFSET)};
      index.check(out);
      index.check_records(out);
    }
  }
  return res.faults.empty() ? "" : res.faults.front();
}
}  // namespace

std::string check_data_file(const keyed_file& f) { return first_fault(f.fs(), f.data, f.index, f.key_off, f.key_len); }

std::string check_data_file(const record_file& f) { return first_fault(*f.fs, f, -1, 0, 0); }
