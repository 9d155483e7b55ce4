#pragma once
// The three records as the admin commands see them, decoded from their
// stored bytes (storage/layout.h), and reading a shop's records in key
// order.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/cp437_utf8.h"
#include "admin/shop_snapshot.h"
#include "storage/layout.h"

struct video_record {
  std::string title, category;  // UTF-8, trailing blanks removed
  std::array<u8, KEY_LEN> key{};     // the title as stored
  int copies = 0, in_stock = 0;
  double charge = 0;
  std::uint16_t released = 0;
};

struct customer_record {
  recpos pos = NIL;
  std::string account, full_name, address1, address2, address3;
  std::array<u8, KEY_LEN> key{};  // the account name as stored
  recpos first = NIL, last = NIL;
};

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
video_fields video_fields_of(std::span<const u8> r);
customer_fields customer_fields_of(std::span<const u8> r);

video_record decode_video(std::span<const u8> r);
customer_record decode_customer(std::span<const u8> r, recpos pos);
transaction_record decode_transaction(std::span<const u8> r, recpos pos);

// Reads records through the indexes in key order and along the owner
// chains, tolerating damage: a walk stops at a link that leaves its file
// or comes back, and says so in problems.
class shop_reader {
 public:
  explicit shop_reader(const shop_snapshot& shop) : shop_(shop) {}
  void each_video(const std::function<void(const video_record&)>& f);
  void each_customer(const std::function<void(const customer_record&)>& f);
  // The same walks giving the fields in place.
  void each_video_fields(const std::function<void(const video_fields&)>& f);
  void each_customer_fields(const std::function<void(const customer_fields&)>& f);
  // The customer's record and position for each key of customer.idx.
  void each_customer_bytes(const std::function<void(std::span<const u8>, recpos)>& f);
  // The transactions of the chain from first (a customer's, named by
  // account in a problem), in its order, appended to rows.
  void append_chain(recpos first, const std::string& account, std::vector<transaction_record>& rows);
  // After every customer's chain: the live transactions (on
  // transaction.dat's chain) that no customer's chain reached, in the
  // order of that chain.  Removing a customer leaves its transactions so.
  void each_left_behind(const std::function<void(const transaction_record&)>& f);
  // Records in customer.dat, live or freed.
  std::size_t customer_count() const { return shop_.customers().size() / CUSTOMER_LEN; }
  // The record at pos of customer.dat, live or freed, if pos names one.
  std::optional<customer_record> customer_at(recpos pos) const;
  std::vector<std::string> problems;
  // Told now and then how far a walk has come: the index or file walked,
  // records visited, records in its data file.
  std::function<void(const char* stage, std::uint64_t done, std::uint64_t total)> progress;

 private:
  void each_key(const data_layout& l, const std::function<void(std::span<const u8>, recpos)>& f);
  const shop_snapshot& shop_;
  std::vector<u8> seen_transactions_;
};
