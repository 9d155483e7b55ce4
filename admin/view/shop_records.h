#pragma once
// The three records as the admin commands see them, decoded from their
// stored bytes (storage/disk/layout.h) or read in place, and reading a shop's
// records in key order.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "admin/view/cp437_utf8.h"
#include "admin/view/shop_snapshot.h"
#include "storage/disk/layout.h"
#include "storage/removed_log.h"
#include "storage/tree_walk.h"

struct transaction_record {
  recpos pos = NIL;
  // As stored, views of the shop's bytes: most readers write or compare
  // them and need no string.
  std::span<const u8> film_field, type_field;
  std::uint16_t date = 0;
  recpos owner = NIL, next = NIL, prev = NIL;  // prev: chain_prev
  // The title as stored, KEY_LEN bytes: the key it is looked up by.
  const u8* film_key() const { return film_field.data(); }
  // The texts in UTF-8, trailing blanks removed.
  std::string film() const { return field_text(film_field); }
  std::string type() const { return field_text(type_field); }
};
static_assert(KEY_LEN == TEXT_LEN, "a film title is a whole key");

// A record's fields read in place, text as views of the stored bytes
// (code page 437, blank-padded): for writers that convert each field
// once, straight into their output, instead of into a string first.
struct video_fields {
  std::span<const u8> title, category;
  int copies = 0, in_stock = 0;
  double charge = 0;
  std::uint16_t released = 0;
};
struct customer_fields {
  std::span<const u8> account, full_name, address1, address2, address3;
};
inline video_fields video_fields_of(std::span<const u8> r) {
  return {r.subspan(V_TITLE, TEXT_LEN),          r.subspan(V_CATEGORY, TEXT_LEN),
          static_cast<signed char>(r[V_COPIES]), static_cast<signed char>(r[V_COPIES_IN_STOCK]),
          get_f64(r.data() + V_RENTAL_CHARGE),   get_u16(r.data() + V_RELEASE_DATE)};
}
inline customer_fields customer_fields_of(std::span<const u8> r) {
  return {r.subspan(C_ACCOUNT_NAME, TEXT_LEN), r.subspan(C_FULL_NAME, TEXT_LEN), r.subspan(C_ADDRESS1, TEXT_LEN),
          r.subspan(C_ADDRESS2, TEXT_LEN), r.subspan(C_ADDRESS3, TEXT_LEN)};
}

inline transaction_record decode_transaction(std::span<const u8> r, recpos pos) {
  transaction_record t;
  t.pos = pos;
  t.owner = get_i32(r.data() + T_OWNER);
  t.next = get_i32(r.data() + T_CHAIN_NEXT);
  t.prev = get_i32(r.data() + T_CHAIN_PREV);
  t.type_field = r.subspan(T_TYPE, 1);
  t.date = get_u16(r.data() + T_DATE);
  t.film_field = r.subspan(T_FILM_TITLE, TEXT_LEN);
  return t;
}

// Reads records through the indexes in key order and along the owner
// chains, tolerating damage: a walk stops at a link that leaves its file
// or comes back, and says so in problems.
class shop_reader {
 public:
  explicit shop_reader(const shop_snapshot& shop) : shop_(shop) {}
  // The keys of the index of the data file L in key order, each with its
  // record's bytes and position: f(std::span<const u8>, recpos).  A key
  // that names no record is a problem, and passed over.  A template, so
  // that the walk of a million keys makes no indirect call per record.
  template <const data_layout& L, class F>
  void each_keyed(F&& f);
  // The videos and the customers, their fields in place (a title is its
  // key as stored).
  template <class F>
  void each_video_fields(F&& f) {
    each_keyed<VIDEO_LAYOUT>([&f](std::span<const u8> r, recpos) { f(video_fields_of(r)); });
  }
  template <class F>
  void each_customer_fields(F&& f) {
    each_keyed<CUSTOMER_LAYOUT>([&f](std::span<const u8> r, recpos) { f(customer_fields_of(r)); });
  }
  // The transactions of the chain from first (a customer's, named by
  // account in a problem), in its order, appended to rows.
  void append_chain(recpos first, const std::string& account, std::vector<transaction_record>& rows);
  // After every customer's chain: the live transactions (on
  // transaction.dat's chain) that no customer's chain reached, in the
  // order of that chain.  Removing a customer leaves its transactions so.
  void each_left_behind(const std::function<void(const transaction_record&)>& f);
  // Records in customer.dat, live or freed.
  std::size_t customer_count() const { return shop_.file(CUSTOMER_DAT).size() / CUSTOMER_LEN; }
  // The bytes of the record at pos of customer.dat, live or freed; empty
  // when pos names none.
  std::span<const u8> customer_at(recpos pos) const;
  std::vector<std::string> problems;
  // removed.dat's entries: what removed customers' records held.
  removed_book removed;
  // Told now and then how far a walk has come: the index or file walked,
  // records visited, records in its data file.
  std::function<void(const char* stage, std::uint64_t done, std::uint64_t total)> progress;

 private:
  static constexpr std::uint64_t PROGRESS_EVERY = 1 << 14;  // records between progress calls
  // A walk of one index: what it tells beside the records (problems and
  // progress); each_keyed adds what it does with each record.
  class key_walk : public tree_visitor {
   public:
    key_walk(shop_reader& shop, const data_layout& l);
    void skipped(recpos from, int i, recpos to, skipped_link why) override;
    bool node(recpos pos, int depth, node_ref n, const u8* low, const u8* high) override;
    void walk();

   protected:
    void not_a_record(recpos d);
    void visited_one() {
      if (++visited_ % PROGRESS_EVERY == 0 && shop_.progress)
        shop_.progress(name_, visited_, static_cast<std::uint64_t>(records_));
    }
    shop_reader& shop_;
    const data_layout& layout_;
    const char* name_;
    std::span<const u8> data_;
    std::int64_t records_;
    std::uint64_t visited_ = 0;
  };
  const shop_snapshot& shop_;
  std::vector<u8> seen_transactions_;
};

template <const data_layout& L, class F>
void shop_reader::each_keyed(F&& f) {
  struct walk_to final : key_walk {
    F& f;
    walk_to(shop_reader& s, F& fn) : key_walk(s, L), f(fn) {}
    void entry(recpos, node_ref n, int i) override {
      const recpos d = n.data_pos(i);
      // The record length a constant: no division at run time.
      if (d < 0 || d % L.rec_len != 0 || d / L.rec_len >= records_) return not_a_record(d);
      f(data_.subspan(static_cast<std::size_t>(d), static_cast<std::size_t>(L.rec_len)), d);
      visited_one();
    }
  } w(*this, f);
  w.walk();
}
