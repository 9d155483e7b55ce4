/*
 * Keeps the file set handed over at start-up in one pointer, and builds the screens' keyed and
 * record file views from it on every call.
 */
#include "screens/shop_files.h"

#include "screens/customer.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "storage/disk/fault.h"

namespace {
file_set* g_shop = nullptr;
}  // namespace

void set_shop_files(file_set* fs) { g_shop = fs; }

file_set* shop_files_if_open() { return g_shop; }

file_set& shop_files() {
  // This assertion fails if the call comes before set_shop_files.
  FILES_ASSERT(g_shop != nullptr, "the shop's files are open");
  return *g_shop;
}

keyed_file video_file() { return keyed_file_of(shop_files(), VIDEO_LAYOUT); }
keyed_file customer_file() { return keyed_file_of(shop_files(), CUSTOMER_LAYOUT); }
record_file transaction_file() { return record_file_of(shop_files(), TRANSACTION_LAYOUT); }
