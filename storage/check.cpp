// The checker reads each data file once, in large blocks, keeping only the
// leading bytes of each record that the cross-checks need (links, key,
// owner-chain fields); index nodes are read one at a time during the walk.
// Every record and node gets a state byte, which bounds every walk: a
// chain, free list or tree that reaches something twice is a fault, not a
// loop.  The formats are those of storage/layout.h.
#include "storage/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "storage/file_set.h"
#include "storage/io.h"
#include "storage/tree_walk.h"

namespace {

enum : u8 { LIVE = 1, FREE = 2, CLAIMED = 4, IN_TREE = 8 };

bool is_index(shop_file f) { return f == CUSTOMER_IDX || f == VIDEO_IDX; }

const data_layout& layout_of(shop_file f) {
  return f == VIDEO_DAT || f == VIDEO_IDX ? VIDEO_LAYOUT : f == CUSTOMER_DAT || f == CUSTOMER_IDX ? CUSTOMER_LAYOUT
                                                                                                    : TRANSACTION_LAYOUT;
}

// A key for a message: printable bytes as they are, others as \xNN,
// trailing blanks dropped.
std::string key_words(const std::array<u8, KEY_LEN>& key) {
  std::size_t n = key.size();
  while (n > 0 && key[n - 1] == ' ') --n;
  std::string s = "'";
  for (std::size_t i = 0; i < n; ++i) {
    const u8 c = key[i];
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
      s += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s + "'";
}

std::array<u8, KEY_LEN> key_at(const u8* k) {
  std::array<u8, KEY_LEN> a;
  std::memcpy(a.data(), k, a.size());
  return a;
}

std::string num(std::int64_t v) { return std::to_string(v); }

struct sink {
  const check_options& opt;
  check_result& res;
  void fault(const ::fault& f) {
    ++res.fault_count;
    if (res.faults.size() < opt.max_faults) res.faults.push_back(f);
  }
  void io(shop_file file, fault_kind kind, recpos pos = NIL) {
    res.io_error = true;
    fault({.file = file, .kind = kind, .pos = pos, .err = errno});
  }
  void progress(const char* stage, std::uint64_t done, std::uint64_t total) const {
    if (opt.progress) opt.progress(stage, done, total);
  }
  storage_io& files() const { return opt.io != nullptr ? *opt.io : real_io(); }
  std::int64_t size(int fd) const { return files().size(fd); }
  bool read(int fd, void* b, std::size_t n, off_t pos) const { return read_full(fd, b, n, pos, files()); }
};

// One free list, of records or of index nodes, from its head along each
// member's first 4 bytes (next_of; nothing: it could not be read).  A link
// that leaves the file, names a live record or a node of the tree
// (live_bit), or comes back ends the walk as a fault.  Returns the members.
template <class Next>
std::int64_t walk_free_list(sink& out, shop_file file, recpos head, recpos unit, recpos count, std::vector<u8>& state,
                            u8 live_bit, Next next_of) {
  std::int64_t freed = 0;
  recpos from = NIL;
  for (recpos p = head; !is_nil(p);) {
    const auto report = [&](fault_kind k) {
      out.fault({.file = file, .kind = k, .pos = from, .value = p});
      return freed;
    };
    if (p % unit != 0 || p / unit >= count) return report(fault_kind::free_leaves_file);
    u8& s = state[static_cast<std::size_t>(p / unit)];
    if (s & live_bit) return report(fault_kind::free_names_live);
    if (s & FREE) return report(fault_kind::free_loops);
    s |= FREE;
    ++freed;
    from = p;
    if (!next_of(p, p)) break;
  }
  return freed;
}

struct header {
  recpos free_head = NIL, first = NIL, last = NIL;
};

// One data file, its records' leading bytes and their states.
struct data_file {
  shop_file file;
  int fd;
  int rec_len;
  int keep;  // leading bytes kept of each record
  header h;
  recpos count = 0;
  std::vector<u8> kept{};
  std::vector<u8> state{};
  std::int64_t live = 0, freed = 0;

  bool valid(recpos p) const { return p >= 0 && p % rec_len == 0 && p / rec_len < count; }
  std::size_t index(recpos p) const { return static_cast<std::size_t>(p / rec_len); }
  const u8* rec(recpos p) const { return kept.data() + index(p) * static_cast<std::size_t>(keep); }
  void fault(sink& out, fault_kind k, recpos pos, std::int64_t value = 0, std::int64_t expected = 0) const {
    out.fault({.file = file, .kind = k, .pos = pos, .value = value, .expected = expected});
  }

  bool load(sink& out) {
    errno = 0;
    const std::int64_t size = out.size(fd);
    if (size < 0) {
      out.io(file, fault_kind::size_unknown);
      return false;
    }
    if (size % rec_len != 0) fault(out, fault_kind::bad_size, NIL, size);
    count = static_cast<recpos>(std::min<std::int64_t>(size / rec_len, INT32_MAX / rec_len));
    kept.assign(static_cast<std::size_t>(count) * static_cast<std::size_t>(keep), 0);
    state.assign(static_cast<std::size_t>(count), 0);
    // Read in blocks of up to 32768 records, never more than the file
    // holds: a small shop is checked without megabytes to clear.
    const recpos block_records = std::min<recpos>(32768, count);
    std::vector<u8> block(static_cast<std::size_t>(block_records) * static_cast<std::size_t>(rec_len));
    for (recpos first = 0; first < count; first += block_records) {
      const recpos n = std::min(block_records, count - first);
      errno = 0;
      if (!out.read(fd, block.data(), static_cast<std::size_t>(n) * static_cast<std::size_t>(rec_len),
                     static_cast<off_t>(first) * rec_len)) {
        out.io(file, fault_kind::unreadable, first * rec_len);
        return false;
      }
      for (recpos i = 0; i < n; ++i)
        std::memcpy(kept.data() + static_cast<std::size_t>(first + i) * static_cast<std::size_t>(keep),
                    block.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(rec_len),
                    static_cast<std::size_t>(keep));
      out.progress(FILE_NAMES[file], static_cast<std::uint64_t>(first + n), static_cast<std::uint64_t>(count));
    }
    return true;
  }

  // The chain from the header's first record along next, prev checked
  // against the record before.
  void walk_chain(sink& out) {
    recpos prev = NIL;
    for (recpos p = h.first; !is_nil(p);) {
      if (!valid(p)) return fault(out, fault_kind::chain_leaves_file, prev, p);
      u8& s = state[index(p)];
      if (s & LIVE) return fault(out, fault_kind::chain_loops, prev, p);
      s |= LIVE;
      ++live;
      const recpos back = get_i32(rec(p) + L_PREV);
      if (back != prev) fault(out, fault_kind::prev_mismatch, p, back, prev);
      prev = p;
      p = get_i32(rec(p) + L_NEXT);
    }
    if (h.last != prev) fault(out, fault_kind::last_mismatch, NIL, h.last, prev);
  }

  void walk_free_list(sink& out) {
    freed = ::walk_free_list(out, file, h.free_head, rec_len, count, state, LIVE, [this](recpos p, recpos& next) {
      next = get_i32(rec(p) + L_NEXT);
      return true;
    });
  }

  void report_lost_records(sink& out) const {
    for (recpos i = 0; i < count; ++i)
      if ((state[static_cast<std::size_t>(i)] & (LIVE | FREE)) == 0) fault(out, fault_kind::lost, i * rec_len);
  }
};

// One index file against its data file.
struct index_file : tree_visitor {
  index_file(shop_file f, int descriptor, data_file& d, int koff, recpos head)
      : file(f), fd(descriptor), data(d), key_off(koff), free_head(head) {}
  shop_file file;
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

  void fault(::fault f) const {
    f.file = file;
    out_->fault(f);
  }

  void check(sink& out) {
    out_ = &out;
    errno = 0;
    const std::int64_t size = out.size(fd);
    if (size < 0) return out.io(file, fault_kind::size_unknown);
    if (size % NODESIZE != 0) fault({.kind = fault_kind::bad_size, .value = size});
    nodes = static_cast<recpos>(std::min<std::int64_t>(size / NODESIZE, INT32_MAX / NODESIZE));
    node_state.assign(static_cast<std::size_t>(nodes), 0);
    named.assign(static_cast<std::size_t>(data.count), 0);
    const std::vector<u8> reached = walk_tree(nodes, [this](recpos p, u8* b) -> const u8* {
      errno = 0;
      return out_->read(fd, b, NODESIZE, p) ? b : nullptr;
    }, *this);
    for (std::size_t i = 0; i < reached.size(); ++i)
      if (reached[i] != 0) node_state[i] |= IN_TREE;
    freed = walk_free_list(out, file, free_head, NODESIZE, nodes, node_state, IN_TREE, [this](recpos p, recpos& next) {
      u8 link[4];
      errno = 0;
      if (!out_->read(fd, link, 4, p)) return out_->io(file, fault_kind::unreadable, p), false;
      next = get_i32(link);
      return true;
    });
    for (recpos i = 0; i < nodes; ++i)
      if (node_state[static_cast<std::size_t>(i)] == 0) fault({.kind = fault_kind::lost, .pos = i * NODESIZE});
  }

  int height() const { return leaf_depth + 1; }

  void skipped(recpos from, int i, recpos to, skipped_link why) override {
    if (why == skipped_link::outside) fault({.kind = fault_kind::child_leaves_file, .pos = from, .value = to, .slot = i});
    else fault({.kind = why == skipped_link::twice ? fault_kind::reached_twice : fault_kind::too_deep, .pos = to});
  }

  void unreadable(recpos pos) override { out_->io(file, fault_kind::unreadable, pos); }

  bool node(recpos pos, int depth, node_ref n, const u8* low, const u8* high) override {
    if (++walked % 4096 == 0) out_->progress(FILE_NAMES[file], static_cast<std::uint64_t>(walked), static_cast<std::uint64_t>(nodes));
    const int count = n.count();
    if (!n.count_fits()) return fault({.kind = fault_kind::bad_count, .pos = pos, .value = count}), false;
    if (pos != 0 && count < smallest_count(ORDER)) fault({.kind = fault_kind::too_few_keys, .pos = pos, .value = count});
    for (int i = 0; i < count; ++i) check_entry(pos, n, i, i == 0 ? low : n.key(i - 1), high);
    if (n.is_leaf()) {
      for (int i = 1; i <= count; ++i)
        if (!is_nil(n.child(i))) {
          fault({.kind = fault_kind::leaf_with_child, .pos = pos, .slot = i});
          break;
        }
      if (leaf_depth < 0) leaf_depth = depth;
      else if (leaf_depth != depth) fault({.kind = fault_kind::leaf_depth, .pos = pos, .value = depth, .expected = leaf_depth});
      return false;
    }
    if (count == 0) return fault({.kind = fault_kind::inner_without_keys, .pos = pos}), false;
    return true;
  }

  // Key i of a node: in order after prev (the previous key or the lower
  // bound), below high, naming a live record that carries it.
  void check_entry(recpos pos, node_ref n, int i, const u8* prev, const u8* high) {
    const u8* k = n.key(i);
    const auto key_fault = [&](fault_kind kind, std::int64_t value, const u8* other) {
      fault({.kind = kind, .pos = pos, .value = value, .key = key_at(k), .other_key = other ? key_at(other) : std::array<u8, KEY_LEN>{}});
    };
    if (prev != nullptr && compare_keys(prev, k) >= 0) key_fault(fault_kind::key_not_above, 0, prev);
    if (high != nullptr && compare_keys(k, high) >= 0) key_fault(fault_kind::key_not_below, 0, high);
    const recpos d = n.data_pos(i);
    if (!data.valid(d)) return key_fault(fault_kind::key_names_no_record, d, nullptr);
    if ((data.state[data.index(d)] & LIVE) == 0) return key_fault(fault_kind::key_names_not_live, d, nullptr);
    const u8* field = data.rec(d) + key_off;
    if (compare_keys(field, k) != 0) return key_fault(fault_kind::key_names_other_key, d, field);
    u8& times = named[data.index(d)];
    if (times < 255) ++times;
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
      else if (named[x] > 1) data.fault(out, fault_kind::named_twice, i * data.rec_len, named[x]);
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
      else out.fault({.file = data.file, .kind = fault_kind::not_in_index, .pos = p, .key = key_at(k)});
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
      const auto link_fault = [&](fault_kind k) {
        out.fault({.file = is_nil(prev) ? CUSTOMER_DAT : TRANSACTION_DAT, .kind = k, .pos = is_nil(prev) ? c : prev,
                   .value = p, .expected = c});
        whole = false;
      };
      if (!transactions.valid(p)) {
        link_fault(fault_kind::owner_link_leaves_file);
        break;
      }
      u8& s = transactions.state[transactions.index(p)];
      if ((s & LIVE) == 0 || (s & CLAIMED)) {
        link_fault((s & LIVE) == 0 ? fault_kind::owner_link_not_live : fault_kind::owner_link_claimed);
        break;
      }
      s |= CLAIMED;
      const u8* t = transactions.rec(p);
      if (get_i32(t + T_OWNER) != c) transactions.fault(out, fault_kind::owner_mismatch, p, get_i32(t + T_OWNER), c);
      if (get_i32(t + T_CHAIN_PREV) != prev) transactions.fault(out, fault_kind::chain_prev_mismatch, p, get_i32(t + T_CHAIN_PREV), prev);
      prev = p;
      p = get_i32(t + T_CHAIN_NEXT);
    }
    if (whole && last != prev) customers.fault(out, fault_kind::owner_last_mismatch, c, last, prev);
  }
}

header header_at(const std::array<u8, MISC_SIZE>& misc, int off) {
  return {get_i32(misc.data() + off + H_FREE_HEAD), get_i32(misc.data() + off + H_FIRST), get_i32(misc.data() + off + H_LAST)};
}

// misc.dat, which must be exactly 44 bytes; missing bytes read as NIL.
bool load_misc(sink& out, int fd, std::array<u8, MISC_SIZE>& misc) {
  misc.fill(0xFF);
  errno = 0;
  const std::int64_t size = out.size(fd);
  if (size < 0) return out.io(MISC_DAT, fault_kind::size_unknown), false;
  if (size != MISC_SIZE) out.fault({.file = MISC_DAT, .kind = fault_kind::bad_size, .value = size});
  errno = 0;
  if (!out.read(fd, misc.data(), static_cast<std::size_t>(std::min<std::int64_t>(size, MISC_SIZE)), 0))
    return out.io(MISC_DAT, fault_kind::unreadable), false;
  return true;
}

data_file data_file_of(const shop_fds& fds, const std::array<u8, MISC_SIZE>& misc, const data_layout& l) {
  // Kept of each record: its links, its key, and a customer's chain ends.
  const int keep = l.file == TRANSACTION_DAT ? T_CHAIN_PREV + 4 : l.file == CUSTOMER_DAT ? C_LAST_TRANSACTION + 4
                                                                                        : V_TITLE + KEY_LEN;
  return {l.file, fds[l.file], l.rec_len, keep, header_at(misc, l.header_off)};
}

index_file index_file_of(const shop_fds& fds, const std::array<u8, MISC_SIZE>& misc, const data_layout& l, data_file& d) {
  return {static_cast<shop_file>(l.index), fds[static_cast<std::size_t>(l.index)], d, l.key_off,
          get_i32(misc.data() + l.header_off + INDEX_FREE_OFFSET)};
}

}  // namespace

std::string describe(const fault& f, const key_writer& key_text) {
  const std::string file = FILE_NAMES[f.file];
  const bool index = is_index(f.file);
  const std::string at = file + ": " + (is_nil(f.pos) ? std::string("header") : (index ? "node " : "record ") + num(f.pos)) + ": ";
  const std::string value = num(f.value), expected = num(f.expected);
  const auto words = [&](const std::array<u8, KEY_LEN>& k) { return key_text ? key_text(k.data(), KEY_LEN) : key_words(k); };
  const std::string key = words(f.key), other_key = words(f.other_key);
  const std::string err = f.err != 0 ? std::string(": ") + std::strerror(f.err) : std::string();
  const data_layout& l = layout_of(f.file);
  const std::string data = FILE_NAMES[l.file];
  const std::string free_link = !is_nil(f.pos) ? at + "free list link " + value
                                : index       ? file + ": free list head in misc.dat " + value
                                              : file + ": header: free list head " + value;
  const std::string owner_link = at + (f.file == CUSTOMER_DAT ? "first transaction " : "chain_next ") + value;
  switch (f.kind) {
    case fault_kind::size_unknown: return file + ": cannot take the size" + err;
    case fault_kind::unreadable:
      if (f.file == MISC_DAT) return file + ": read failed" + err;
      if (index) return at + "read failed" + err;
      return file + ": read failed or came up short in the block at record " + num(f.pos) + err;
    case fault_kind::bad_size:
      if (f.file == MISC_DAT) return file + ": size " + value + ", not " + num(MISC_SIZE) + " bytes";
      return file + ": size " + value + " is not a whole number of " + num(index ? NODESIZE : l.rec_len) +
             (index ? "-byte nodes" : "-byte records");
    case fault_kind::chain_leaves_file:
      return (is_nil(f.pos) ? file + ": header: first " : at + "next ") + value + " names no record of the file";
    case fault_kind::chain_loops: return at + "the chain loops back to record " + value;
    case fault_kind::prev_mismatch: return at + "prev is " + value + ", the record before it is " + expected;
    case fault_kind::last_mismatch: return at + "last is " + value + ", the chain ends at " + expected;
    case fault_kind::free_leaves_file: return free_link + (index ? " names no node of the file" : " names no record of the file");
    case fault_kind::free_names_live: return free_link + (index ? " names a node of the tree" : " names a live record");
    case fault_kind::free_loops: return free_link + " loops back";
    case fault_kind::lost:
      return at + (index ? "neither in the tree nor on the free list" : "neither on the chain nor on the free list");
    case fault_kind::too_deep: return at + "deeper than " + num(MAX_DEPTH) + " levels";
    case fault_kind::reached_twice: return at + "reached twice in the tree";
    case fault_kind::bad_count: return at + "key count " + value + " outside 0.." + num(ORDER - 1);
    case fault_kind::too_few_keys:
      return at + value + " keys, fewer than the " + num(smallest_count(ORDER)) + " a node keeps";
    case fault_kind::leaf_with_child: return at + "a leaf (first child NIL) with child link " + num(f.slot);
    case fault_kind::leaf_depth: return at + "a leaf at depth " + value + ", other leaves are at depth " + expected;
    case fault_kind::inner_without_keys: return at + "an inner node without keys";
    case fault_kind::child_leaves_file: return at + "child link " + num(f.slot) + " is " + value + ", not a node of the file";
    case fault_kind::key_not_above: return at + "key " + key + " is not above " + other_key;
    case fault_kind::key_not_below: return at + "key " + key + " is not below its parent's " + other_key;
    case fault_kind::key_names_no_record: return at + "key " + key + " names " + value + ", not a record of " + data;
    case fault_kind::key_names_not_live: return at + "key " + key + " names record " + value + " of " + data + ", which is not live";
    case fault_kind::key_names_other_key: return at + "key " + key + " names record " + value + ", whose key is " + other_key;
    case fault_kind::named_twice: return at + "named by " + value + " index keys";
    case fault_kind::not_in_index: return at + "key " + key + " is not in " + FILE_NAMES[static_cast<std::size_t>(l.index)];
    case fault_kind::owner_link_leaves_file: return owner_link + " names no record of " + FILE_NAMES[TRANSACTION_DAT];
    case fault_kind::owner_link_not_live: return owner_link + " names a transaction that is not live";
    case fault_kind::owner_link_claimed: return owner_link + " names a transaction already on a chain (customer " + expected + ")";
    case fault_kind::owner_mismatch: return at + "owner is " + value + ", it is on the chain of customer " + expected;
    case fault_kind::chain_prev_mismatch: return at + "chain_prev is " + value + ", the transaction before it is " + expected;
    case fault_kind::owner_last_mismatch: return at + "last transaction is " + value + ", its chain ends at " + expected;
    case fault_kind::duplicates_kept_out: return file + ": duplicate keys kept out of " + FILE_NAMES[static_cast<std::size_t>(l.index)];
    case fault_kind::unopenable: return "a file of the shop cannot be opened";
  }
  return at + "?";
}

check_result check_shop(const shop_fds& fds, const check_options& options) {
  check_result res;
  sink out{options, res};
  std::array<u8, MISC_SIZE> misc{};
  if (!load_misc(out, fds[MISC_DAT], misc)) return res;
  data_file transactions = data_file_of(fds, misc, TRANSACTION_LAYOUT);
  data_file customers = data_file_of(fds, misc, CUSTOMER_LAYOUT);
  data_file videos = data_file_of(fds, misc, VIDEO_LAYOUT);
  for (data_file* f : {&transactions, &customers, &videos}) {
    if (!f->load(out)) return res;
    f->walk_chain(out);
    f->walk_free_list(out);
    f->report_lost_records(out);
  }
  index_file customer_idx = index_file_of(fds, misc, CUSTOMER_LAYOUT, customers);
  index_file video_idx = index_file_of(fds, misc, VIDEO_LAYOUT, videos);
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
std::string first_fault(file_set& fs, const data_layout& l) {
  check_result res;
  const check_options options{1, {}};
  sink out{options, res};
  std::array<u8, MISC_SIZE> misc{};
  if (load_misc(out, fs.fd(MISC_DAT), misc)) {
    data_file data = data_file_of(fs.fds(), misc, l);
    if (data.load(out)) {
      data.walk_chain(out);
      data.walk_free_list(out);
      data.report_lost_records(out);
      if (l.keyed()) {
        index_file index = index_file_of(fs.fds(), misc, l, data);
        index.check(out);
        index.check_records(out);
      }
    }
  }
  return res.faults.empty() ? "" : describe(res.faults.front());
}
}  // namespace

std::string check_data_file(const keyed_file& f) { return first_fault(f.fs(), layout_of(static_cast<shop_file>(f.data.file))); }

std::string check_data_file(const record_file& f) { return first_fault(*f.fs, layout_of(static_cast<shop_file>(f.file))); }
