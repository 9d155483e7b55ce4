// The checker holds one state byte per record and per node, and reads the
// records themselves through a cache of bounded size (storage/
// record_cache.h): every data file once in order first (a file that cannot
// be read ends the check there).  A chain is walked in its own order
// through links held in memory (4 bytes a record, one file at a time); what
// the walks compare (a prev, a chain_prev, an owner, an index key against
// its record's) is read in the records' order afterwards, and when that
// finds anything the chain or tree is walked again through the cache to
// report each fault in its place.  The state bytes bound every walk: a
// chain, free list or tree that reaches something twice is a fault, not a
// loop.  The formats are those of storage/disk/layout.h.
#include "storage/check.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "storage/file_set.h"
#include "storage/disk/io.h"
#include "storage/quoted_key.h"
#include "storage/record_cache.h"
#include "storage/tree_walk.h"

namespace {

// A record's or node's state.  NAMED and NAMED_AGAIN: one index key
// names the record, more than one; BAD_CHARGE: a video's rental charge is
// no finite number (seen when the file is first read); PREV_BAD: a live
// record's prev does not name the record before it on the chain.
enum : u8 {
  LIVE = 1,
  FREE = 2,
  CLAIMED = 4,
  IN_TREE = 8,
  NAMED = 16,
  NAMED_AGAIN = 32,
  BAD_CHARGE = 64,
  PREV_BAD = 128
};

// The bytes of a data file's pages held at once during a walk; the
// customers' file, read in order beside the transactions', gets less.
// One block of both serves all the walks.
constexpr std::size_t CACHE_BUDGET = std::size_t{2} << 20;
constexpr std::size_t IN_ORDER_BUDGET = std::size_t{256} << 10;
struct page_frames {
  // Not cleared: a small shop touches only the pages it fills.
  std::unique_ptr<u8[]> bytes = std::make_unique_for_overwrite<u8[]>(CACHE_BUDGET + IN_ORDER_BUDGET);
  std::span<u8> main() const { return {bytes.get(), CACHE_BUDGET}; }
  std::span<u8> in_order() const { return {bytes.get() + CACHE_BUDGET, IN_ORDER_BUDGET}; }
};
// Index keys held at once to be compared with their records' keys in the
// records' order (24 bytes each): a leaf's keys, a quarter as many of the
// inner nodes'.
constexpr std::size_t KEY_BATCH = 65536;
// Records whose keys are held at once to look for their twins among the
// indexed ones (20 bytes and a position each).
constexpr std::size_t UNNAMED_CHUNK = 65536;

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
  file_reader& files() const { return opt.io != nullptr ? *opt.io : real_io(); }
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

// n / d for 0 <= n < limit (limit at most 2^31), by a multiplication and
// a shift: a division takes as long as the rest of a walk's step.  With
// limit * d < 2^k and m = ceil(2^k / d) = (2^k + e) / d, e < d, n * m / 2^k
// is n / d + n * e / (d * 2^k), and n * e < 2^k keeps that below the next
// whole number; n * m < limit * (2 * limit + 1) fits in 64 bits.
struct divider {
  std::uint64_t m = 1;
  int k = 0;
  divider() = default;
  divider(std::uint64_t d, std::uint64_t limit)
      : m(((std::uint64_t{1} << std::bit_width(limit * d)) + d - 1) / d),
        k(static_cast<int>(std::bit_width(limit * d))) {}
  std::uint64_t operator()(std::uint64_t n) const { return (n * m) >> k; }
};

// A transaction's type: 0 for a loan or a return (L or R in either case),
// else data_file::OTHER_TYPE (1), with BLANK_ROW (2) besides for a row
// whose type and title are blank.
u8 type_kind(const u8* r) {
  const u8 t = r[T_TYPE];
  if (t == 'L' || t == 'l' || t == 'R' || t == 'r') return 0;
  if (t != ' ' && t != 0) return 1;
  for (int i = 0; i < TEXT_LEN; ++i)
    if (r[T_FILM_TITLE + i] != ' ' && r[T_FILM_TITLE + i] != 0) return 1;
  return 3;
}

// One data file: its records' states, and their bytes through a cache
// while a walk needs them.
struct data_file {
  shop_file file;
  int fd;
  int rec_len;
  file_header h;
  recpos count = 0;
  std::vector<u8> state{};
  // Each record's next (a freed record's: the next freed), held from the
  // first read through the walks of the chain and the free list, which
  // follow it in no order of the file.
  std::vector<recpos> next_of{};
  std::optional<record_cache> cache{};
  bool read_failed = false;
  std::int64_t live = 0, freed = 0;
  // transaction.dat's records whose type is neither L nor R: OTHER_TYPE,
  // and BLANK_ROW besides for a row without type or title.  Counted for
  // the live ones, not faults: the screens take any letter.
  enum : u8 { OTHER_TYPE = 1, BLANK_ROW = 2 };
  std::vector<u8> odd_type{};

  divider by_len{};  // by rec_len, for positions within the file's records
  bool valid(recpos p) const {
    if (p < 0 || static_cast<std::int64_t>(p) >= static_cast<std::int64_t>(count) * rec_len) return false;
    return static_cast<std::int64_t>(by_len(static_cast<std::uint64_t>(p))) * rec_len == p;
  }
  // The record number of a valid position.
  std::size_t index(recpos p) const { return static_cast<std::size_t>(by_len(static_cast<std::uint64_t>(p))); }
  // The record at p (valid), until the next record of this file is asked for.
  const u8* rec(recpos p) { return cache->at(index(p)); }
  const u8* rec_at(std::size_t x) { return cache->at(x); }
  void fault(sink& out, fault_kind k, recpos pos, std::int64_t value = 0, std::int64_t expected = 0) const {
    out.fault({.file = file, .kind = k, .pos = pos, .value = value, .expected = expected});
  }

  void open_cache(sink& out, std::span<u8> frames) {
    cache.emplace(fd, rec_len, count, frames, out.files(), [this, &out](recpos first) {
      read_failed = true;
      out.io(file, fault_kind::unreadable, first);
    });
  }
  void close_cache() { cache.reset(); }

  // The file's size, and every record read once in order: a read that
  // fails ends the check.  A video's charge is looked at here.
  bool load(sink& out, std::span<u8> frames) {
    errno = 0;
    const std::int64_t size = out.size(fd);
    if (size < 0) {
      out.io(file, fault_kind::size_unknown);
      return false;
    }
    if (size % rec_len != 0) fault(out, fault_kind::bad_size, NIL, size);
    count = static_cast<recpos>(std::min<std::int64_t>(size / rec_len, INT32_MAX / rec_len));
    by_len = divider(static_cast<std::uint64_t>(rec_len),
                     static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(rec_len));
    state.assign(static_cast<std::size_t>(count), 0);
    next_of.resize(static_cast<std::size_t>(count));
    if (file == TRANSACTION_DAT) odd_type.assign(static_cast<std::size_t>(count), 0);
    open_cache(out, frames);
    constexpr recpos step = 32768;
    for (recpos i = 0; i < count; ++i) {
      const u8* r = cache->at(static_cast<std::size_t>(i));
      if (read_failed) return false;
      next_of[static_cast<std::size_t>(i)] = get_i32(r + L_NEXT);
      if (file == VIDEO_DAT && !std::isfinite(get_f64(r + V_RENTAL_CHARGE)))
        state[static_cast<std::size_t>(i)] |= BAD_CHARGE;
      if (file == TRANSACTION_DAT) odd_type[static_cast<std::size_t>(i)] = type_kind(r);
      if ((i + 1) % step == 0 || i + 1 == count)
        out.progress(FILE_NAMES[file], static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(count));
    }
    return true;
  }

  // The chain from the header's first record along next, each prev
  // checked against the record before.  The walk marks the chain; then the
  // prevs are read in file order: a live record's prev is right when it is
  // NIL for the first, or else names a live record, not the last marked
  // (whose next the walk did not follow), whose next names this one, for
  // that is the record the walk came from.  The records found wrong are
  // reported in the chain's order by a second walk, as the first would
  // have.
  void walk_chain(sink& out) {
    recpos last_on = NIL;  // the last record marked
    recpos stop = NIL;
    std::optional<fault_kind> stopped;
    for (recpos p = h.first; !is_nil(p);) {
      if (!valid(p)) {
        stopped = fault_kind::chain_leaves_file;
        stop = p;
        break;
      }
      const std::size_t x = index(p);
      if (state[x] & LIVE) {
        stopped = fault_kind::chain_loops;
        stop = p;
        break;
      }
      state[x] |= LIVE;
      ++live;
      last_on = p;
      p = next_of[x];
    }
    bool wrong = false;
    for (recpos i = 0; i < count; ++i) {
      const auto x = static_cast<std::size_t>(i);
      if ((state[x] & LIVE) == 0) continue;
      const recpos p = i * rec_len;
      const recpos back = get_i32(rec_at(x) + L_PREV);
      const bool right = p == h.first ? back == NIL
                                      : valid(back) && (state[index(back)] & LIVE) != 0 && back != last_on &&
                                            next_of[index(back)] == p;
      if (!right) {
        state[x] |= PREV_BAD;
        wrong = true;
      }
    }
    recpos prev = NIL, p = h.first;
    for (std::int64_t n = 0; wrong && n < live; ++n) {
      const std::size_t x = index(p);
      if (state[x] & PREV_BAD) fault(out, fault_kind::prev_mismatch, p, get_i32(rec_at(x) + L_PREV), prev);
      prev = p;
      p = next_of[x];
    }
    if (stopped) fault(out, *stopped, last_on, stop);
    if (h.last != last_on) fault(out, fault_kind::last_mismatch, NIL, h.last, last_on);
  }

  void walk_free_list(sink& out) {
    freed = ::walk_free_list(out, file, h.free_head, rec_len, count, state, LIVE, [this](recpos p, recpos& next) {
      next = next_of[index(p)];
      return true;
    });
  }

  void report_lost_records(sink& out) const {
    for (recpos i = 0; i < count; ++i)
      if ((state[static_cast<std::size_t>(i)] & (LIVE | FREE)) == 0) fault(out, fault_kind::lost, i * rec_len);
  }

  // Live videos whose rental charge is no finite number, in file order.
  void report_bad_charges(sink& out) {
    for (recpos i = 0; i < count; ++i) {
      const u8 s = state[static_cast<std::size_t>(i)];
      if ((s & LIVE) == 0 || (s & BAD_CHARGE) == 0) continue;
      const double charge = get_f64(rec(i * rec_len) + V_RENTAL_CHARGE);
      fault(out, fault_kind::charge_not_finite, i * rec_len, std::bit_cast<std::int64_t>(charge));
    }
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
  // How many keys name a record named more than once, kept for the
  // records of the first faults only (the lowest positions: they are
  // reported in file order); the others are counted, not shown.
  std::map<std::size_t, int> named_again;
  int leaf_depth = -1;
  std::int64_t freed = 0, walked = 0;
  // The first walk of the tree only looks for a fault (found), reporting
  // none, and compares the keys with their records' a batch at a time in
  // the records' order, not one read each in the keys' order.  Only when it
  // finds something is the tree walked again to report the faults in their
  // order.
  bool looking = false, found = false;
  struct key_entry {
    std::uint32_t record;
    std::array<u8, KEY_LEN> key;
  };
  // The leaves' keys come in key order, the inner nodes' in no order;
  // apart, the first are often in the records' order already.
  std::vector<key_entry> leaf_keys, inner_keys;

  void fault(::fault f) {
    if (looking) {
      found = true;
      return;
    }
    f.file = file;
    out_->fault(f);
  }

  void compare_batch(std::vector<key_entry>& batch) {
    if (!found && !std::is_sorted(batch.begin(), batch.end(),
                                  [](const key_entry& a, const key_entry& b) { return a.record < b.record; }))
      std::sort(batch.begin(), batch.end(), [](const key_entry& a, const key_entry& b) { return a.record < b.record; });
    for (const key_entry& e : batch) {
      if (found) break;
      if (compare_keys(data.rec_at(e.record) + key_off, e.key.data()) != 0)
        found = true;
      else
        name(e.record);
    }
    batch.clear();
  }

  void name(std::size_t x) {
    u8& s = data.state[x];
    if ((s & NAMED) == 0) {
      s |= NAMED;
    } else {
      s |= NAMED_AGAIN;
      count_named_again(x);
    }
  }

  // frames: where the nodes are held, a page of them at a time, so that
  // they are read in large blocks, not one read each.  Once a block cannot
  // be read, each node is read on its own, as the faults name nodes.
  void check(sink& out, std::span<u8> frames) {
    out_ = &out;
    errno = 0;
    const std::int64_t size = out.size(fd);
    if (size < 0) return out.io(file, fault_kind::size_unknown);
    if (size % NODESIZE != 0) fault({.kind = fault_kind::bad_size, .value = size});
    nodes = static_cast<recpos>(std::min<std::int64_t>(size / NODESIZE, INT32_MAX / NODESIZE));
    node_state.assign(static_cast<std::size_t>(nodes), 0);
    bool block_failed = false;
    record_cache cache(fd, NODESIZE, nodes, frames, out.files(), [&block_failed](recpos) { block_failed = true; });
    const auto walk = [&] {
      return walk_tree(
          nodes,
          [&](recpos p, u8* b) -> const u8* {
            // Copied out: the walk holds a node while it reads its children,
            // and the page it lies in may go meanwhile.
            if (!block_failed) {
              const u8* n = cache.at(static_cast<std::size_t>(p / NODESIZE));
              if (!block_failed) return static_cast<const u8*>(std::memcpy(b, n, NODESIZE));
            }
            errno = 0;
            return out_->read(fd, b, NODESIZE, p) ? b : nullptr;
          },
          *this);
    };
    looking = true;
    std::vector<u8> reached = walk();
    compare_batch(leaf_keys);
    compare_batch(inner_keys);
    looking = false;
    if (found) {
      for (u8& s : data.state) s = static_cast<u8>(s & ~(NAMED | NAMED_AGAIN));
      named_again.clear();
      leaf_depth = -1;
      walked = 0;
      reached = walk();
    }
    leaf_keys = std::vector<key_entry>();
    inner_keys = std::vector<key_entry>();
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
    if (why == skipped_link::outside)
      fault({.kind = fault_kind::child_leaves_file, .pos = from, .value = to, .slot = i});
    else
      fault({.kind = why == skipped_link::twice ? fault_kind::reached_twice : fault_kind::too_deep, .pos = to});
  }

  void unreadable(recpos pos) override {
    if (looking)
      found = true;
    else
      out_->io(file, fault_kind::unreadable, pos);
  }

  bool node(recpos pos, int depth, node_ref n, const u8* low, const u8* high) override {
    if (++walked % 4096 == 0)
      out_->progress(FILE_NAMES[file], static_cast<std::uint64_t>(walked), static_cast<std::uint64_t>(nodes));
    if (looking && found) return false;  // walked again to report
    const int count = n.count();
    if (!n.count_fits()) return fault({.kind = fault_kind::bad_count, .pos = pos, .value = count}), false;
    if (pos != 0 && count < smallest_count(ORDER))
      fault({.kind = fault_kind::too_few_keys, .pos = pos, .value = count});
    for (int i = 0; i < count; ++i) check_entry(pos, n, i, i == 0 ? low : n.key(i - 1), high);
    if (n.is_leaf()) {
      for (int i = 1; i <= count; ++i)
        if (!is_nil(n.child(i))) {
          fault({.kind = fault_kind::leaf_with_child, .pos = pos, .slot = i});
          break;
        }
      if (leaf_depth < 0)
        leaf_depth = depth;
      else if (leaf_depth != depth)
        fault({.kind = fault_kind::leaf_depth, .pos = pos, .value = depth, .expected = leaf_depth});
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
      fault({.kind = kind,
             .pos = pos,
             .value = value,
             .key = key_at(k),
             .other_key = other ? key_at(other) : std::array<u8, KEY_LEN>{}});
    };
    if (prev != nullptr && compare_keys(prev, k) >= 0) key_fault(fault_kind::key_not_above, 0, prev);
    if (high != nullptr && compare_keys(k, high) >= 0) key_fault(fault_kind::key_not_below, 0, high);
    const recpos d = n.data_pos(i);
    if (!data.valid(d)) return key_fault(fault_kind::key_names_no_record, d, nullptr);
    const std::size_t x = data.index(d);
    if ((data.state[x] & LIVE) == 0) return key_fault(fault_kind::key_names_not_live, d, nullptr);
    if (looking) {
      std::vector<key_entry>& batch = n.is_leaf() ? leaf_keys : inner_keys;
      batch.push_back({static_cast<std::uint32_t>(x), key_at(k)});
      if (batch.size() == (n.is_leaf() ? KEY_BATCH : KEY_BATCH / 4)) compare_batch(batch);
      return;
    }
    const u8* field = data.rec_at(x) + key_off;
    if (compare_keys(field, k) != 0) return key_fault(fault_kind::key_names_other_key, d, field);
    name(x);
  }

  void count_named_again(std::size_t x) {
    const auto it = named_again.find(x);
    if (it != named_again.end()) {
      it->second = std::min(it->second + 1, 255);
      return;
    }
    // Full: a record above all those held is not among the first faults,
    // and never will be (the set held only moves down).
    if (named_again.size() >= out_->opt.max_faults) {
      if (named_again.empty() || x > named_again.rbegin()->first) return;
      named_again.erase(std::prev(named_again.end()));
    }
    named_again.emplace(x, 2);
  }

  // Each live record named by exactly one key.  A live record no key names
  // is a fault unless an indexed record has the same key: then it is a
  // duplicate that repair kept out of the index, counted.  The records no
  // key names are taken a chunk at a time, in file order, their keys
  // sorted and looked for among the keys of all the named records.
  std::int64_t check_records(sink& out) {
    std::int64_t unnamed = 0;
    for (recpos i = 0; i < data.count; ++i) {
      const u8 s = data.state[static_cast<std::size_t>(i)];
      if ((s & LIVE) == 0) continue;
      if ((s & NAMED) == 0) {
        ++unnamed;
      } else if (s & NAMED_AGAIN) {
        const auto it = named_again.find(static_cast<std::size_t>(i));
        data.fault(out, fault_kind::named_twice, i * data.rec_len, it != named_again.end() ? it->second : 2);
      }
    }
    std::int64_t duplicates = 0;
    struct unnamed_record {
      std::array<u8, KEY_LEN> key;
      recpos pos;
      bool twin;
    };
    std::vector<unnamed_record> chunk;
    const auto by_key = [](const unnamed_record& a, const unnamed_record& b) {
      return compare_keys(a.key.data(), b.key.data()) < 0;
    };
    for (recpos i = 0; unnamed > 0;) {
      chunk.clear();
      for (; i < data.count && chunk.size() < UNNAMED_CHUNK; ++i) {
        const u8 s = data.state[static_cast<std::size_t>(i)];
        if ((s & LIVE) != 0 && (s & NAMED) == 0)
          chunk.push_back({key_at(data.rec(i * data.rec_len) + key_off), i * data.rec_len, false});
      }
      unnamed -= static_cast<std::int64_t>(chunk.size());
      std::sort(chunk.begin(), chunk.end(), by_key);
      for (recpos j = 0; j < data.count; ++j) {
        if ((data.state[static_cast<std::size_t>(j)] & NAMED) == 0) continue;
        unnamed_record named{key_at(data.rec(j * data.rec_len) + key_off), 0, false};
        const auto [from, to] = std::equal_range(chunk.begin(), chunk.end(), named, by_key);
        for (auto r = from; r != to; ++r) r->twin = true;
      }
      std::sort(chunk.begin(), chunk.end(),
                [](const unnamed_record& a, const unnamed_record& b) { return a.pos < b.pos; });
      for (const unnamed_record& r : chunk) {
        if (r.twin)
          ++duplicates;
        else
          out.fault({.file = data.file, .kind = fault_kind::not_in_index, .pos = r.pos, .key = r.key});
      }
    }
    return duplicates;
  }
};

// Whether check_owner_chains would find nothing, found without reading
// the transactions in the chains' order: their chain_next links are held
// (4 bytes each) and the chains walked in memory as check_owner_chains
// walks them, customers in file order, claiming.  Each transaction
// claimed gets, in place of its link, its number in the order of the
// claims, and each customer the number its walk starts at (4 bytes a
// customer; the next customer's start ends it).  Then each claimed
// transaction's chain_prev and owner are read in file order, in one
// pass: the chain_prev must be NIL for the first of a walk, or else name
// the transaction claimed just before it, numbered one less (within a
// walk the numbers follow one another, so that is the one the walk came
// from), and the owner must be the customer whose walk's numbers hold
// its number.  Leaves the transactions claimed as check_owner_chains
// does.
bool owner_chains_sound(data_file& customers, data_file& transactions) {
  enum : u8 { CLAIMED_ONCE = 1, FIRST = 2 };
  const auto count = static_cast<std::size_t>(transactions.count);
  std::vector<std::uint32_t> link(count);  // chain_next, then the number of the claim
  std::vector<u8> walk(count, 0);
  for (std::size_t x = 0; x < count; ++x) link[x] = get_u32(transactions.rec_at(x) + T_CHAIN_NEXT);
  std::vector<std::uint32_t> start(static_cast<std::size_t>(customers.count) + 1);
  std::uint32_t claims = 0;
  for (recpos i = 0; i < customers.count; ++i) {
    start[static_cast<std::size_t>(i)] = claims;
    if ((customers.state[static_cast<std::size_t>(i)] & LIVE) == 0) continue;
    const u8* customer = customers.rec_at(static_cast<std::size_t>(i));
    const recpos last = get_i32(customer + C_LAST_TRANSACTION);
    recpos prev = NIL;
    for (recpos p = get_i32(customer + C_FIRST_TRANSACTION); !is_nil(p);) {
      if (!transactions.valid(p)) return false;
      const std::size_t x = transactions.index(p);
      if ((transactions.state[x] & LIVE) == 0 || (walk[x] & CLAIMED_ONCE) != 0) return false;
      walk[x] = static_cast<u8>(CLAIMED_ONCE | (is_nil(prev) ? FIRST : 0));
      prev = p;
      p = static_cast<recpos>(link[x]);
      link[x] = claims++;
    }
    if (last != prev) return false;
  }
  start[static_cast<std::size_t>(customers.count)] = claims;
  for (std::size_t x = 0; x < count; ++x) {
    if ((walk[x] & CLAIMED_ONCE) == 0) continue;
    const u8* t = transactions.rec_at(x);
    const recpos back = get_i32(t + T_CHAIN_PREV);
    if ((walk[x] & FIRST) != 0 ? back != NIL
                               : !transactions.valid(back) || (walk[transactions.index(back)] & CLAIMED_ONCE) == 0 ||
                                     link[transactions.index(back)] + 1 != link[x])
      return false;
    const recpos owner = get_i32(t + T_OWNER);
    if (!customers.valid(owner)) return false;
    const std::size_t c = customers.index(owner);
    if (link[x] < start[c] || link[x] >= start[c + 1]) return false;
  }
  for (std::size_t x = 0; x < count; ++x)
    if (walk[x] & CLAIMED_ONCE) transactions.state[x] |= CLAIMED;
  return true;
}

// The first and last transaction of each live customer, walked along
// chain_next: each link names a live transaction not yet on a chain, whose
// owner is the customer and whose chain_prev names the one before.
void check_owner_chains(sink& out, data_file& customers, data_file& transactions) {
  if (owner_chains_sound(customers, transactions)) return;
  for (recpos i = 0; i < customers.count; ++i) {
    if ((customers.state[static_cast<std::size_t>(i)] & LIVE) == 0) continue;
    if (i % 65536 == 0)
      out.progress("owner chains", static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(customers.count));
    const recpos c = i * customers.rec_len;
    const u8* customer = customers.rec_at(static_cast<std::size_t>(i));
    const recpos last = get_i32(customer + C_LAST_TRANSACTION);
    recpos prev = NIL;
    bool whole = true;
    for (recpos p = get_i32(customer + C_FIRST_TRANSACTION); !is_nil(p);) {
      const auto link_fault = [&](fault_kind k) {
        out.fault({.file = is_nil(prev) ? CUSTOMER_DAT : TRANSACTION_DAT,
                   .kind = k,
                   .pos = is_nil(prev) ? c : prev,
                   .value = p,
                   .expected = c});
        whole = false;
      };
      if (!transactions.valid(p)) {
        link_fault(fault_kind::owner_link_leaves_file);
        break;
      }
      const std::size_t x = transactions.index(p);
      u8& s = transactions.state[x];
      if ((s & LIVE) == 0 || (s & CLAIMED)) {
        link_fault((s & LIVE) == 0 ? fault_kind::owner_link_not_live : fault_kind::owner_link_claimed);
        break;
      }
      s |= CLAIMED;
      const u8* t = transactions.rec_at(x);
      if (get_i32(t + T_OWNER) != c) transactions.fault(out, fault_kind::owner_mismatch, p, get_i32(t + T_OWNER), c);
      if (get_i32(t + T_CHAIN_PREV) != prev)
        transactions.fault(out, fault_kind::chain_prev_mismatch, p, get_i32(t + T_CHAIN_PREV), prev);
      prev = p;
      p = get_i32(t + T_CHAIN_NEXT);
    }
    if (whole && last != prev) customers.fault(out, fault_kind::owner_last_mismatch, c, last, prev);
  }
}

file_header header_at(const std::array<u8, MISC_SIZE>& misc, int off) {
  return {get_i32(misc.data() + off + H_FREE_HEAD), get_i32(misc.data() + off + H_FIRST),
          get_i32(misc.data() + off + H_LAST)};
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
  return {l.file, fds[l.file], l.rec_len, header_at(misc, l.header_off)};
}

// A data file on its own: read, its chain, free list and lost records,
// and for videos their charges.  false: it could not be read.
bool check_records_of(sink& out, data_file& f, const page_frames& frames) {
  if (!f.load(out, frames.main())) return false;
  f.walk_chain(out);
  f.walk_free_list(out);
  f.report_lost_records(out);
  if (f.file == VIDEO_DAT) f.report_bad_charges(out);
  f.close_cache();
  f.next_of = std::vector<recpos>();  // given back, not kept for the next file
  return true;
}

// An index against its data file, whose records are read meanwhile.
std::int64_t check_index(sink& out, index_file& index, const page_frames& frames) {
  index.data.open_cache(out, frames.main());
  index.check(out, frames.in_order());
  const std::int64_t duplicates = index.check_records(out);
  index.data.close_cache();
  return duplicates;
}

index_file index_file_of(const shop_fds& fds, const std::array<u8, MISC_SIZE>& misc, const data_layout& l,
                         data_file& d) {
  return {static_cast<shop_file>(l.index), fds[static_cast<std::size_t>(l.index)], d, l.key_off,
          get_i32(misc.data() + l.header_off + INDEX_FREE_OFFSET)};
}

}  // namespace

std::string describe(const fault& f, const key_writer& key_text) {
  const std::string file = FILE_NAMES[f.file];
  const bool index = is_index_file(f.file);
  const std::string at =
      file + ": " + (is_nil(f.pos) ? std::string("header") : (index ? "node " : "record ") + num(f.pos)) + ": ";
  const std::string value = num(f.value), expected = num(f.expected);
  const auto words = [&](const std::array<u8, KEY_LEN>& k) { return key_text ? key_text(k) : quoted_key(k); };
  const std::string key = words(f.key), other_key = words(f.other_key);
  const std::string err = f.err != 0 ? std::string(": ") + std::strerror(f.err) : std::string();
  const data_layout& l = layout_of(f.file);
  const std::string data = FILE_NAMES[l.file];
  const std::string free_link = !is_nil(f.pos) ? at + "free list link " + value
                                : index        ? file + ": free list head in misc.dat " + value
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
    case fault_kind::free_leaves_file:
      return free_link + (index ? " names no node of the file" : " names no record of the file");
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
    case fault_kind::child_leaves_file:
      return at + "child link " + num(f.slot) + " is " + value + ", not a node of the file";
    case fault_kind::key_not_above: return at + "key " + key + " is not above " + other_key;
    case fault_kind::key_not_below: return at + "key " + key + " is not below its parent's " + other_key;
    case fault_kind::key_names_no_record: return at + "key " + key + " names " + value + ", not a record of " + data;
    case fault_kind::key_names_not_live:
      return at + "key " + key + " names record " + value + " of " + data + ", which is not live";
    case fault_kind::key_names_other_key:
      return at + "key " + key + " names record " + value + ", whose key is " + other_key;
    case fault_kind::named_twice: return at + "named by " + value + " index keys";
    case fault_kind::not_in_index:
      return at + "key " + key + " is not in " + FILE_NAMES[static_cast<std::size_t>(l.index)];
    case fault_kind::owner_link_leaves_file: return owner_link + " names no record of " + FILE_NAMES[TRANSACTION_DAT];
    case fault_kind::owner_link_not_live: return owner_link + " names a transaction that is not live";
    case fault_kind::owner_link_claimed:
      return owner_link + " names a transaction already on a chain (customer " + expected + ")";
    case fault_kind::owner_mismatch: return at + "owner is " + value + ", it is on the chain of customer " + expected;
    case fault_kind::chain_prev_mismatch:
      return at + "chain_prev is " + value + ", the transaction before it is " + expected;
    case fault_kind::owner_last_mismatch:
      return at + "last transaction is " + value + ", its chain ends at " + expected;
    case fault_kind::charge_not_finite: {
      const double charge = std::bit_cast<double>(f.value);
      return at + "rental charge " +
             (std::isnan(charge) ? "NaN"
              : charge > 0       ? "+infinity"
                                 : "-infinity") +
             " is not a finite number";
    }
    case fault_kind::duplicates_kept_out:
      return file + ": duplicate keys kept out of " + FILE_NAMES[static_cast<std::size_t>(l.index)];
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
  const page_frames frames;
  for (data_file* f : {&transactions, &customers, &videos})
    if (!check_records_of(out, *f, frames)) return res;
  index_file customer_idx = index_file_of(fds, misc, CUSTOMER_LAYOUT, customers);
  index_file video_idx = index_file_of(fds, misc, VIDEO_LAYOUT, videos);
  res.counts.duplicate_customers = check_index(out, customer_idx, frames);
  res.counts.duplicate_videos = check_index(out, video_idx, frames);
  // Customers in file order, transactions wherever their chains lead.
  customers.open_cache(out, frames.in_order());
  transactions.open_cache(out, frames.main());
  check_owner_chains(out, customers, transactions);
  customers.close_cache();
  transactions.close_cache();

  check_counts& c = res.counts;
  c.videos = videos.live;
  c.customers = customers.live;
  c.transactions = transactions.live;
  for (std::size_t x = 0; x < transactions.state.size(); ++x) {
    const u8 s = transactions.state[x];
    if ((s & LIVE) == 0) continue;
    if (!(s & CLAIMED)) ++c.left_behind;
    const u8 kind = transactions.odd_type[x];
    c.other_type_rows += (kind & data_file::OTHER_TYPE) != 0;
    c.blank_rows += (kind & data_file::BLANK_ROW) != 0;
  }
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
  // The checker reads the files themselves: the changes the set holds in
  // its cache are written to them first.
  if (!fs.in_step()) fs.checkpoint();
  check_result res;
  const check_options options{1, {}};
  sink out{options, res};
  std::array<u8, MISC_SIZE> misc{};
  if (load_misc(out, fs.fd(MISC_DAT), misc)) {
    data_file data = data_file_of(fs.fds(), misc, l);
    const page_frames frames;
    if (check_records_of(out, data, frames) && l.keyed()) {
      index_file index = index_file_of(fs.fds(), misc, l, data);
      check_index(out, index, frames);
    }
  }
  return res.faults.empty() ? "" : describe(res.faults.front());
}
}  // namespace

std::string check_data_file(const keyed_file& f) { return first_fault(f.fs(), layout_of(f.data.file)); }

std::string check_data_file(const record_file& f) { return first_fault(*f.fs, layout_of(f.file)); }
