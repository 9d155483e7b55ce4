#pragma once
// A small shop built through the storage code in the current directory
// (open_file_set's descriptors): videos, customers and their transactions
// stored the way the screens store them.  Every fixture that needs a shop
// on disk goes through here, so a change of the storage interface is made
// in this one place.
#include <array>
#include <string>
#include <vector>

#include "storage/check.h"
#include "storage/record.h"

struct video_fields {
  std::string title{};
  std::string category{};
  int copies = 0;
  int in_stock = 0;
  double charge = 0.0;
  std::uint16_t released = 0xA021;  // 01.01.80
};

struct customer_fields {
  std::string account{};
  std::string full_name{};
  std::string address1{};
  std::string address2{};
  std::string address3{};
};

// Packed as the program stores dates: year * 512 + month * 32 + day.
constexpr std::uint16_t packed_date(int day, int month, int yy) {
  return static_cast<std::uint16_t>(yy * 512 + month * 32 + day);
}

// Byte strings (cp437) for fields: text as given, padded with spaces to 20.
std::array<u8, 20> text20(const std::string& s);

recpos add_video(const video_fields& v);
recpos add_customer(const customer_fields& c);
// Appends a transaction to the end of the customer's chain.
recpos add_transaction(recpos customer, const std::string& film, char type, std::uint16_t date);
// Removes through the index deletion, as the screens do; a customer's
// transactions stay behind on transaction.dat's chain.
void remove_video(const std::string& title);
// kept_in_book false: as a removal made before removed.dat was kept.
void remove_customer(const std::string& account, bool kept_in_book = true);
// A record placed on the chain without an index entry (a duplicate key).
recpos append_unindexed_video(const std::string& title);
// video.idx's whole content replaced (through the open descriptor).
void replace_video_index(const std::vector<u8>& bytes);

shop_fds open_shop_fds();  // the descriptors of the open file set

// Bytes of a file and of all six, for before/after comparisons.
std::vector<u8> file_bytes(const std::string& path);
shop_image shop_bytes(const std::string& dir);
void patch_file(const std::string& path, long at, const std::vector<u8>& bytes);
void patch_i32(const std::string& path, long at, std::int32_t v);

// Live records (video.dat's and customer.dat's chains) whose key the
// index does not find, described in words; empty when all are findable.
// Also counts the live records walked.
struct findable_result {
  std::vector<std::string> missing;
  int videos = 0;
  int customers = 0;
};
findable_result find_every_live_record();

// The sample shop: 40 videos "Film 00".."Film 39" (a two-level index), of
// which Film 05-07 are removed (records 300, 360, 420 freed in that order);
// ALICE (customer record 0) with transactions 0 and 44, BOB (116) with 88,
// 132 and 176, CAROL (232) with 220, removed, so that 220 is left behind.
void build_sample_shop();
std::string film(int i);  // "Film 07"
// Writes the six files back as shop_bytes took them.
void restore_shop(const std::string& dir, const shop_image& files);
