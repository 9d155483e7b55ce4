#include "screens/shop_files.h"

#include "screens/customer.h"
#include "screens/transaction.h"
#include "screens/video.h"
#include "storage/fatal.h"

namespace {
file_set* g_shop = nullptr;
}  // namespace

void set_shop_files(file_set* fs) { g_shop = fs; }

file_set* shop_files_if_open() { return g_shop; }

file_set& shop_files() {
  FILES_ASSERT(g_shop != nullptr, "the shop's files are open");
  return *g_shop;
}

keyed_file video_file() {
  return {{&shop_files(), VIDEO_DAT, VIDEO_HEADER, VIDEO_LEN}, VIDEO_IDX, V_TITLE, TEXT_LEN};
}
keyed_file customer_file() {
  return {{&shop_files(), CUSTOMER_DAT, CUSTOMER_HEADER, CUSTOMER_LEN}, CUSTOMER_IDX, C_ACCOUNT_NAME, 20};
}
record_file transaction_file() { return {&shop_files(), TRANSACTION_DAT, TRANSACTION_HEADER, TRANSACTION_LEN}; }
