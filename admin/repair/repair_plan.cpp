// The files' layout is storage/disk/layout.h.
#include "admin/repair/repair_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include "admin/view/cp437_utf8.h"
#include "admin/repair/index_builder.h"
#include "storage/disk/layout.h"
#include "storage/tree_walk.h"

namespace {

std::string quoted(const u8* k) { return key_for_message({k, KEY_LEN}); }

struct data_plan {
  std::string name;
  std::vector<u8>& bytes;
  int rec_len;
  int header_off;
  int key_off;
  std::vector<u8>& misc;
  std::vector<std::string>& changes;
  bool header_known = true;  // false when misc.dat was too short to hold it
  recpos count = 0;
  std::vector<u8> live{};
  std::vector<recpos> order{};  // live records in their new chain order
  // Records that stay live whatever misc.dat says: named by an index key
  // they carry, or reached by their owner's chain of transactions.
  std::vector<u8> named{};

  bool valid(recpos p) const { return p >= 0 && p % rec_len == 0 && p / rec_len < count; }
  std::size_t at(recpos p) const { return static_cast<std::size_t>(p / rec_len); }
  u8* rec(recpos p) { return bytes.data() + p; }
  recpos head(int field) const { return get_i32(misc.data() + header_off + field); }

  void run() {
    if (bytes.size() % static_cast<std::size_t>(rec_len) != 0) {
      changes.push_back(name + ": dropped a partial record of " + std::to_string(bytes.size() % rec_len) +
                        " bytes at the end");
      bytes.resize(bytes.size() - bytes.size() % static_cast<std::size_t>(rec_len));
    }
    count = static_cast<recpos>(bytes.size() / static_cast<std::size_t>(rec_len));
    live.assign(static_cast<std::size_t>(count), 0);
    const bool whole = walk_chain() && header_known;
    std::vector<u8> on_free(static_cast<std::size_t>(count), 0);
    bool free_sound = true;
    for (recpos p = head(H_FREE_HEAD); !is_nil(p); p = get_i32(rec(p))) {
      if (!valid(p) || on_free[at(p)] || live[at(p)]) {
        free_sound = false;
        break;
      }
      on_free[at(p)] = 1;
    }
    // The free list tells which records are free only when misc.dat holds
    // its head and the walk from it is sound; a control file lost, emptied,
    // zeroed or written over names no free list at all (or one that runs
    // into the chain), and the records it does not reach are not live for
    // that: a record freed has links of its own (to the next freed one, and
    // a stale prev), and only its fellows on the free list lead to it.
    // Then what makes a record live is what vouches for it: the chain from
    // its first record as far as each prev names the record before, an
    // index key it carries, a live customer's chain of transactions, or
    // links both ways with a record so vouched for.
    if (!whole && !(header_known && free_sound && header_plausible())) {
      keep_sound_prefix();
      std::fill(on_free.begin(), on_free.end(), u8{0});
      relink();
      changes.push_back(name + ": chain broken and no free list to trust (misc.dat's heads lost or wrong): kept the " +
                        std::to_string(order.size()) + " records of the chain's sound start");
      place_the_unplaced(on_free, true);
      rebuild_free_list();
      return;
    }
    if (!whole) {
      const std::size_t chained = order.size();
      for (recpos i = 0; i < count; ++i)
        if (!live[static_cast<std::size_t>(i)] && !on_free[static_cast<std::size_t>(i)]) {
          live[static_cast<std::size_t>(i)] = 1;
          order.push_back(i * rec_len);
        }
      relink();
      changes.push_back(name + ": chain broken; scanned the file: " + std::to_string(order.size()) + " live records (" +
                        std::to_string(chained) + " still on the chain), relinked");
    }
    place_the_unplaced(on_free, whole);
    bool free_exact = free_sound;
    for (recpos i = 0; i < count && free_exact; ++i)
      free_exact = (live[static_cast<std::size_t>(i)] == 0) == (on_free[static_cast<std::size_t>(i)] != 0);
    if (!free_exact) rebuild_free_list();
  }

  bool walk_chain() {
    recpos prev = NIL;
    bool whole = true;
    for (recpos p = head(H_FIRST); !is_nil(p); p = get_i32(rec(p))) {
      if (!valid(p) || live[at(p)]) {
        whole = false;
        break;
      }
      live[at(p)] = 1;
      order.push_back(p);
      if (get_i32(rec(p) + L_PREV) != prev) whole = false;
      prev = p;
    }
    return whole && head(H_LAST) == prev;
  }

  // Whether misc.dat's header can be the file's: its first and last both
  // NIL, or both records, the first with no prev and the last with no
  // next.  A header written over can read as a NIL free list by chance
  // (any negative link is NIL), but hardly as ends of a chain as well.
  bool header_plausible() {
    const recpos first = head(H_FIRST), last = head(H_LAST);
    if (is_nil(first) || is_nil(last)) return is_nil(first) && is_nil(last);
    return valid(first) && valid(last) && is_nil(get_i32(rec(first) + L_PREV)) && is_nil(get_i32(rec(last)));
  }

  // The chain walked from misc.dat's first cut back to where it is sound:
  // the first record's prev NIL, each next one's prev the record before.
  // A walk from a head that is wrong (a zeroed misc.dat names record 0)
  // may run into the free list, whose records' prevs are stale.
  void keep_sound_prefix() {
    std::size_t n = 0;
    while (n < order.size() && get_i32(rec(order[n]) + L_PREV) == (n == 0 ? NIL : order[n - 1])) ++n;
    for (std::size_t k = n; k < order.size(); ++k) live[at(order[k])] = 0;
    order.resize(n);
  }

  bool is_named(recpos p) const { return at(p) < named.size() && named[at(p)] != 0; }

  // Both neighbours link back to the record (or it is an end there).
  bool links_whole(recpos p) {
    const recpos next = get_i32(rec(p)), prev = get_i32(rec(p) + L_PREV);
    const bool next_ok = is_nil(next) || (valid(next) && next != p && get_i32(rec(next) + L_PREV) == p);
    const bool prev_ok = is_nil(prev) || (valid(prev) && prev != p && get_i32(rec(prev)) == p);
    return next_ok && prev_ok;
  }

  // A whole chain says nothing of records it does not reach: misc.dat's
  // heads may be blank or name too little (a control file made afresh
  // beside the data, or written over).  What makes such a record live is
  // an index key it carries (videos, customers) or its owner's chain
  // (transactions).  From those and the chain, records whose links are
  // whole are grown one neighbour at a time: a live record links to them
  // and they link back (duplicates kept out of the index, transactions
  // left behind by a removed customer).  Links alone never make a record
  // live: a record freed from the head of its chain while the free list
  // was empty has both links NIL, as an only record has.  The rest are
  // reported and left to the free list.  A record named by a key it
  // carries is never freed, even from a free list that holds it.
  void place_the_unplaced(const std::vector<u8>& on_free, bool whole) {
    std::vector<recpos> placed, grow;
    std::vector<u8> candidate(static_cast<std::size_t>(count), 0);
    for (recpos i = 0; i < count; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const recpos p = i * rec_len;
      if (live[k]) {
        grow.push_back(p);
      } else if (is_named(p)) {
        live[k] = 1;
        placed.push_back(p);
        grow.push_back(p);
      } else if (whole && !on_free[k]) {
        candidate[k] = 1;
      }
    }
    while (!grow.empty()) {
      const recpos q = grow.back();
      grow.pop_back();
      const recpos next = get_i32(rec(q)), prev = get_i32(rec(q) + 4);
      for (const recpos n : {next, prev})
        if (valid(n) && candidate[at(n)] && !live[at(n)] && get_i32(rec(n) + (n == next ? 4 : 0)) == q &&
            links_whole(n)) {
          live[at(n)] = 1;
          placed.push_back(n);
          grow.push_back(n);
        }
    }
    for (recpos i = 0; i < count; ++i)
      if (candidate[static_cast<std::size_t>(i)] && !live[static_cast<std::size_t>(i)])
        changes.push_back(name + ": record " + std::to_string(i * rec_len) +
                          ": on neither the chain nor the free list, named by no key or customer and linked to no "
                          "live record: left on the free list");
    std::sort(placed.begin(), placed.end());
    if (placed.empty()) return;
    // In the order their own links give, where they do.
    std::vector<u8> in_placed(static_cast<std::size_t>(count), 0), done(static_cast<std::size_t>(count), 0);
    for (recpos p : placed) in_placed[at(p)] = 1;
    auto follows = [&](recpos from, recpos to) {
      return valid(to) && in_placed[at(to)] && !done[at(to)] && get_i32(rec(to) + L_PREV) == from;
    };
    const std::size_t before = order.size();
    for (recpos p : placed) {
      if (done[at(p)]) continue;
      const recpos prev = get_i32(rec(p) + L_PREV);
      if (valid(prev) && in_placed[at(prev)] && get_i32(rec(prev)) == p) continue;  // not where a run starts
      for (recpos q = p;; q = get_i32(rec(q))) {
        done[at(q)] = 1;
        order.push_back(q);
        if (!follows(q, get_i32(rec(q)))) break;
      }
    }
    for (recpos p : placed)
      if (!done[at(p)]) {
        done[at(p)] = 1;
        order.push_back(p);
      }
    relink();
    changes.push_back(name + ": " + std::to_string(order.size() - before) +
                      " records the chain did not reach put back on it (named by a key or a customer, or linked "
                      "both ways to a live record); the chain now holds " +
                      std::to_string(order.size()));
  }

  void relink() {
    for (std::size_t k = 0; k < order.size(); ++k) {
      put_i32(rec(order[k]), k + 1 < order.size() ? order[k + 1] : NIL);
      put_i32(rec(order[k]) + L_PREV, k > 0 ? order[k - 1] : NIL);
    }
    put_i32(misc.data() + header_off + H_FIRST, order.empty() ? NIL : order.front());
    put_i32(misc.data() + header_off + H_LAST, order.empty() ? NIL : order.back());
  }

  void rebuild_free_list() {
    recpos head_pos = NIL;
    std::int64_t n = 0;
    for (recpos i = count - 1; i >= 0; --i) {
      if (live[static_cast<std::size_t>(i)]) continue;
      put_i32(rec(i * rec_len), head_pos);
      head_pos = i * rec_len;
      ++n;
    }
    put_i32(misc.data() + header_off + H_FREE_HEAD, head_pos);
    changes.push_back(name + ": free list rebuilt: " + std::to_string(n) + " records");
  }
};

// (key, record) pairs of an old index, walked as far as it can be.
std::set<std::pair<std::string, recpos>> old_entries(const std::vector<u8>& idx) {
  struct visitor : tree_visitor {
    std::set<std::pair<std::string, recpos>> out;
    void entry(recpos, node_ref n, int i) override {
      out.insert({std::string(n.key(i), n.key(i) + KEY_LEN), n.data_pos(i)});
    }
  } v;
  walk_tree(
      static_cast<recpos>(idx.size() / NODESIZE), [&idx](recpos p, u8*) { return idx.data() + p; }, v);
  return std::move(v.out);
}

// The records of d that the old index names under the key they carry.
void mark_named_by_keys(data_plan& d, const std::vector<u8>& idx) {
  const recpos count = static_cast<recpos>(d.bytes.size() / static_cast<std::size_t>(d.rec_len));
  d.named.assign(static_cast<std::size_t>(count), 0);
  for (const auto& [key, p] : old_entries(idx))
    if (p >= 0 && p % d.rec_len == 0 && p / d.rec_len < count &&
        compare_keys(d.bytes.data() + p + d.key_off, reinterpret_cast<const u8*>(key.data())) == 0)
      d.named[static_cast<std::size_t>(p / d.rec_len)] = 1;
}

// The transactions that a live customer's chain reaches, from its first
// along chain_next and from its last along chain_prev, while each names
// the customer as its owner.
void mark_named_by_customers(data_plan& customers, data_plan& transactions) {
  constexpr recpos len = TRANSACTION_LEN;
  const recpos count = static_cast<recpos>(transactions.bytes.size() / len);
  transactions.named.assign(static_cast<std::size_t>(count), 0);
  auto named_here = [&](recpos p, recpos c) {
    return p >= 0 && p % len == 0 && p / len < count && get_i32(transactions.bytes.data() + p + T_OWNER) == c &&
           transactions.named[static_cast<std::size_t>(p / len)] == 0;
  };
  for (recpos c : customers.order) {
    const u8* cr = customers.rec(c);
    for (recpos p = get_i32(cr + C_FIRST_TRANSACTION); named_here(p, c);
         p = get_i32(transactions.bytes.data() + p + T_CHAIN_NEXT))
      transactions.named[static_cast<std::size_t>(p / len)] = 1;
    for (recpos p = get_i32(cr + C_LAST_TRANSACTION); named_here(p, c);
         p = get_i32(transactions.bytes.data() + p + T_CHAIN_PREV))
      transactions.named[static_cast<std::size_t>(p / len)] = 1;
  }
}

void rebuild_index(data_plan& d, std::vector<u8>& idx, const std::string& idx_name) {
  std::vector<recpos> by_key = d.order;
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](recpos a, recpos b) { return compare_keys(d.rec(a) + d.key_off, d.rec(b) + d.key_off) < 0; });
  std::vector<index_entry> entries;
  std::set<std::pair<std::string, recpos>> fresh;
  for (recpos p : by_key) {
    const u8* k = d.rec(p) + d.key_off;
    if (!entries.empty() && compare_keys(entries.back().key.data(), k) == 0) {
      d.changes.push_back(d.name + ": record " + std::to_string(p) + " has the key " + quoted(k) + " of record " +
                          std::to_string(entries.back().pos) + ": kept out of the index, not deleted");
      continue;
    }
    index_entry e{};
    std::memcpy(e.key.data(), k, KEY_LEN);
    e.pos = p;
    entries.push_back(e);
    fresh.insert({std::string(k, k + KEY_LEN), p});
  }
  const auto old = old_entries(idx);
  for (const auto& [key, p] : old)
    if (fresh.count({key, p}) == 0)
      d.changes.push_back(idx_name + ": dropped key " + quoted(reinterpret_cast<const u8*>(key.data())) + " naming " +
                          std::to_string(p) + ": no live record there carries it");
  for (const auto& [key, p] : fresh)
    if (old.count({key, p}) == 0)
      d.changes.push_back(idx_name + ": added key " + quoted(reinterpret_cast<const u8*>(key.data())) + " for record " +
                          std::to_string(p));
  std::vector<u8> built = build_index(entries);
  if (built != idx) d.changes.push_back(idx_name + ": rebuilt with " + std::to_string(entries.size()) + " keys");
  idx = std::move(built);
  put_i32(d.misc.data() + d.header_off + INDEX_FREE_OFFSET, NIL);
}

void repair_owner_chains(data_plan& customers, data_plan& transactions) {
  std::vector<u8> claimed(static_cast<std::size_t>(transactions.count), 0);
  auto take = [&](recpos p) {
    if (!transactions.valid(p) || !transactions.live[transactions.at(p)] || claimed[transactions.at(p)]) return false;
    claimed[transactions.at(p)] = 1;
    return true;
  };
  for (recpos c : customers.order) {
    u8* cr = customers.rec(c);
    const recpos first = get_i32(cr + C_FIRST_TRANSACTION), last = get_i32(cr + C_LAST_TRANSACTION);
    std::vector<recpos> chain;
    recpos p = first;
    for (; !is_nil(p) && take(p); p = get_i32(transactions.rec(p) + T_CHAIN_NEXT)) chain.push_back(p);
    if (!is_nil(p) || (chain.empty() ? NIL : chain.back()) != last) {
      std::vector<recpos> tail;
      for (recpos q = last; !is_nil(q) && take(q); q = get_i32(transactions.rec(q) + T_CHAIN_PREV)) tail.push_back(q);
      chain.insert(chain.end(), tail.rbegin(), tail.rend());
    }
    bool changed = false;
    auto set = [&changed](u8* at, recpos v) {
      if (get_i32(at) != v) {
        put_i32(at, v);
        changed = true;
      }
    };
    for (std::size_t k = 0; k < chain.size(); ++k) {
      u8* t = transactions.rec(chain[k]);
      set(t + T_OWNER, c);
      set(t + T_CHAIN_NEXT, k + 1 < chain.size() ? chain[k + 1] : NIL);
      set(t + T_CHAIN_PREV, k > 0 ? chain[k - 1] : NIL);
    }
    set(cr + C_FIRST_TRANSACTION, chain.empty() ? NIL : chain.front());
    set(cr + C_LAST_TRANSACTION, chain.empty() ? NIL : chain.back());
    if (changed)
      customers.changes.push_back("customer.dat: record " + std::to_string(c) + " " + quoted(cr + C_ACCOUNT_NAME) +
                                  ": chain of transactions relinked (" + std::to_string(chain.size()) +
                                  " transactions)");
  }
}

// A live video's charge that is no finite number (NaN or an infinity: no
// amount the form could have stored) becomes 0.00, the new video's.
void mend_charges(data_plan& videos) {
  for (recpos p : videos.order) {
    u8* charge = videos.rec(p) + V_RENTAL_CHARGE;
    const double was = get_f64(charge);
    if (std::isfinite(was)) continue;
    put_f64(charge, 0.0);
    videos.changes.push_back(videos.name + ": record " + std::to_string(p) + " " + quoted(videos.rec(p) + V_TITLE) +
                             ": rental charge " +
                             (std::isnan(was) ? "NaN"
                              : was > 0       ? "+infinity"
                                              : "-infinity") +
                             " set to 0.00");
  }
}

}  // namespace

repair_outcome plan_repair(const shop_image& before) {
  repair_outcome r{before, {}};
  auto& f = r.after;
  std::vector<u8>& misc = f[MISC_DAT];
  const std::size_t misc_known = misc.size();
  if (misc.size() != MISC_SIZE) {
    r.changes.push_back(std::string(FILE_NAMES[MISC_DAT]) + ": was " + std::to_string(misc.size()) + " bytes, made " +
                        std::to_string(MISC_SIZE) + " (missing heads read as NIL)");
    misc.resize(MISC_SIZE, 0xFF);
  }
  const auto plan = [&](const data_layout& l) {
    return data_plan{FILE_NAMES[l.file], f[l.file], l.rec_len, l.header_off, l.key_off, misc, r.changes};
  };
  data_plan transactions = plan(TRANSACTION_LAYOUT);
  data_plan customers = plan(CUSTOMER_LAYOUT);
  data_plan videos = plan(VIDEO_LAYOUT);
  // A header misc.dat no longer holds says nothing: such a file is
  // scanned, its free records (not told apart from live ones) kept.
  for (data_plan* d : {&transactions, &customers, &videos})
    d->header_known = static_cast<std::size_t>(d->header_off + FILE_HEADER_SIZE) <= misc_known;
  mark_named_by_keys(customers, f[CUSTOMER_IDX]);
  mark_named_by_keys(videos, f[VIDEO_IDX]);
  customers.run();
  videos.run();
  mark_named_by_customers(customers, transactions);
  transactions.run();
  rebuild_index(customers, f[CUSTOMER_IDX], FILE_NAMES[CUSTOMER_IDX]);
  rebuild_index(videos, f[VIDEO_IDX], FILE_NAMES[VIDEO_IDX]);
  repair_owner_chains(customers, transactions);
  mend_charges(videos);
  return r;
}
