#pragma once
// The three record layouts as the admin commands see them, decoded from
// their stored bytes (the screens own the layouts; the offsets are
// repeated in the .cpp), and reading a shop's records in key order.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/check.h"

inline constexpr int VIDEO_BYTES = 60;
inline constexpr int CUSTOMER_BYTES = 116;
inline constexpr int TRANSACTION_BYTES = 44;

struct video_record {
  std::string title, category;  // UTF-8, trailing blanks removed
  int copies = 0, in_stock = 0;
  double charge = 0;
  std::uint16_t released = 0;
};

struct customer_record {
  recpos pos = NIL;
  std::string account, full_name, address1, address2, address3;
  std::array<u8, 20> key{};  // the account name as stored
  recpos first = NIL, last = NIL;
};

struct transaction_record {
  recpos pos = NIL;
  std::string film, type;
  std::array<u8, 20> film_key{};  // the title as stored
  std::uint16_t date = 0;
  recpos owner = NIL, next = NIL;
};

video_record decode_video(std::span<const u8> r);
customer_record decode_customer(std::span<const u8> r, recpos pos);
transaction_record decode_transaction(std::span<const u8> r, recpos pos);

// Packed dates (year * 512 + month * 32 + day, two-digit year) as the
// program reads them: years 00-99 are 1900-1999.
std::string iso_date(std::uint16_t packed);    // 1942-11-26
std::string shop_date(std::uint16_t packed);   // 26.11.42, as the screens show it

// Reads records through the indexes in key order and along the owner
// chains, tolerating damage: a walk stops at a link that leaves its file
// or comes back, and says so in problems.
class shop_reader {
 public:
  explicit shop_reader(const shop_fds& fds) : fds_(fds) {}
  void each_video(const std::function<void(const video_record&)>& f);
  void each_customer(const std::function<void(const customer_record&)>& f);
  // The customer's transactions in the order of its chain.
  void each_transaction(const customer_record& c, const std::function<void(const transaction_record&)>& f);
  std::vector<std::string> problems;

 private:
  void each_key(int idx_fd, int data_fd, int rec_len, const char* name,
                const std::function<void(std::span<const u8>, recpos)>& f);
  shop_fds fds_;
  std::vector<u8> seen_transactions_;
};
