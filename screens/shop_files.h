#pragma once
// The shop's open file set, as the screens reach it: menu actions take no
// arguments, so start-up hands the set over here once.
#include "storage/btree.h"
#include "storage/file_set.h"

void set_shop_files(file_set* fs);
file_set& shop_files();
file_set* shop_files_if_open();

keyed_file video_file();
keyed_file customer_file();
record_file transaction_file();
