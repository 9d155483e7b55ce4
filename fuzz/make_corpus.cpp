// Writes the fuzzing targets' seed corpora: fuzz_make_corpus <dir> fills
// <dir>/files, <dir>/keys and <dir>/journal.  The journals are the ones the
// program itself writes for real changes, caught on their way to the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "fuzz/shop_ops.h"
#include "screens/shop_files.h"
#include "storage/file_set.h"
#include "storage/disk/io.h"

using namespace std::string_literals;

namespace {

std::string g_out;

void put(const std::string& what, const std::string& name, const std::string& bytes) {
  const std::filesystem::path dir = std::filesystem::path(g_out) / what;
  std::filesystem::create_directories(dir);
  write_whole((dir / name).string(), std::vector<u8>(bytes.begin(), bytes.end()));
}

// Operation bytes of the damaged-files target; see files_target.cpp.
void files_corpus() {
  const std::string none = "\x00"s;
  put("files", "lookups", none + "\x00\x03\x01\x02\x00\x2F\x01\x07"s);
  put("files", "stores", none + "\x02\x2A\x03\x20\x02\x03\x00\x2A"s);
  put("files", "removals", none + "\x04\x01\x04\x02\x05\x03\x02\x01\x04\x2F"s);
  put("files", "write_back", none + "\x06\x04\x09\x06\x08\x00"s);
  put("files", "enter_transactions", none + "\x07\x00\x08\x52\x4F\x0B\x0A\x03\x53\x09\x03\x01"s);
  put("files", "display_transactions", none + "\x08\x00\x06\x07\x07\x06\x08\x09\x03"s);
  put("files", "new_customer_chain", none + "\x03\x2A\x07\x2A\x04\x00\x03\x0A\x01"s);
  // Damaged: a link of video.dat, a node of video.idx, a cut transaction.dat.
  put("files", "bad_video_link", "\x01\x0F\x3C\x00\x02\x02\x05\x04\x07\x00\x04\x00\x03"s);
  put("files", "bad_index_node", "\x01\x04\x00\x02\x10\x00\x0A\x02\x05\x04\x01"s);
  put("files", "cut_transactions", "\x01\x12\x50\x02\x07\x00\x05\x09\x09\x0B\x0B"s);
  put("files", "bad_misc_head", "\x01\x0B\x1C\x00\x03\x02\x04\x04\x07"s);
  // The data tools: check beside the running program and with it closed;
  // repair of a clean shop, of a chain link, of an index node and of a
  // transaction.dat cut short, each followed by changes to the result.
  put("files", "admin_check", none + "\x09\x01\x02\x2A\x09\x00\x04\x01\x09\x01"s);
  put("files", "admin_repair_clean", none + "\x0A\x02\x2A\x0A\x05\x03"s);
  put("files", "admin_repair_chain_link", "\x01\x0F\x3C\x00\x05\x09\x00\x0A\x02\x2A\x04\x01\x09\x01"s);
  put("files", "admin_repair_index_node", "\x01\x04\x00\x02\x10\x0A\x02\x05\x04\x01\x02\x2B"s);
  put("files", "admin_repair_cut_transactions", "\x01\x12\xB8\x01\x0A\x07\x00\x02\x52\x4F\x0A\x02\x2A"s);
  // misc.dat's heads of transaction.dat and video.dat NIL beside their
  // records, then a store, the browser and a repair.
  put("files", "blank_misc_heads",
      "\x06\x0B\x00\x00\xFF\xFF\xFF\xFF\x0B\x04\x00\xFF\xFF\xFF\xFF\x0B\x08\x00\xFF\xFF\xFF\xFF"
      "\x0B\x1C\x00\xFF\xFF\xFF\xFF\x0B\x20\x00\xFF\xFF\xFF\xFF\x0B\x24\x00\xFF\xFF\xFF\xFF"
      "\x02\x2A\x07\x00\x03\x00\x00\x00\x0A\x02\x2B"s);
  // Customer 1's heads name customer 0's last transaction (1672), whose
  // owner field names customer 1: Ins there, and Enter through a row's
  // fields to append after it, in customer 1's browser.
  const std::string shared =
      "\x03\x07\x90\x00\x88\x06\x00\x00\x07\x94\x00\x88\x06\x00\x00\x06\x90\x06\x74\x00\x00\x00"s;
  put("files", "shared_transaction_insert", shared + "\x07\x01\x01\x0A"s);
  put("files", "shared_transaction_append", shared + "\x07\x01\x04\x00\x00\x00\x0B"s);
}

// Key bytes of the key-stream target: printable bytes type themselves,
// 0x00 is Enter and 0x01 Esc (see key_map.cpp).
void keys_corpus() {
  const std::string enter = "\x00"s, esc = "\x01"s;
  put("keys", "add_video",
      "11Casablanca" + enter + "Drama" + enter + "3" + enter + "5" + enter + "2.5" + enter + "150388" + enter + esc +
          esc);
  put("keys", "edit_video", "12VIDEO 3" + enter + "\x03\x03" + "7" + esc + esc + esc);
  put("keys", "display_video", "13video 7" + enter + "x" + esc + esc);
  put("keys", "remove_video", "14VIDEO 8" + enter + "y" + esc + esc);
  put("keys", "add_customer",
      "21SMITH" + enter + "John Smith" + enter + "1 High St" + enter + "Leeds" + enter + esc + esc + esc);
  put("keys", "edit_customer", "22CUST 1" + enter + "\x02" + "Ann" + esc + esc + esc);
  put("keys", "remove_customer", "24CUST 2" + enter + "y" + esc + esc);
  put("keys", "enter_transactions",
      "31CUST 0" + enter + "\x09\x03Heat" + enter + "010190" + enter + "L" + enter + "\x0A\x0B\x08\x0B\x07\x06" + esc +
          esc + esc);
  put("keys", "new_chain", "31CUST 3" + enter + "Alien" + enter + "241299" + enter + "R" + esc + esc + esc);
  put("keys", "display_transactions", "32CUST 0" + enter + "\x07\x07\x06\x09\x08\x03\x02" + esc + esc + esc);
}

// Records the log as it stands after each change the file set makes.
struct journal_catcher : storage_io {
  std::vector<std::vector<u8>> images;
  void change_made() override { images.push_back(read_whole(JOURNAL_NAME)); }
};

void journal_corpus() {
  const shop_image shop = make_shop({12, 5, 30});
  const in_scratch_dir here;
  write_shop(shop);
  journal_catcher catcher;
  std::array<int, FILE_COUNT> fds{};
  for (int f = 0; f < FILE_COUNT; ++f)
    fds[static_cast<std::size_t>(f)] = open(FILE_NAMES[static_cast<std::size_t>(f)], O_RDWR | O_CLOEXEC);
  file_set_options opt;
  opt.sync = false;
  opt.io = &catcher;
  {
    file_set fs(fds, open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), opt);
    fs.recover();
    set_shop_files(&fs);
    store_video(40);
    remove_video_named(3);
    touch_video(4, 9);
    append_transaction(1, 7);
    unlink_first_transaction(0);
    store_customer(9);
    set_shop_files(nullptr);
  }
  // Each the log after one more change, its header tied to the files of
  // the run that replays it.
  const char* names[] = {"store", "remove", "write_back", "append", "unlink", "store_customer"};
  for (std::size_t i = 0; i < catcher.images.size() && i < std::size(names); ++i) {
    std::string bytes = "\x80"s;
    bytes.append(catcher.images[i].begin(), catcher.images[i].end());
    put("journal", names[i], bytes);
  }
  // Built: changes, writes [file, offset, length - 1, bytes], then damage [offset, value].
  put("journal", "built_two_writes",
      "\x00\x01\x05\x00\x00\x03"
      "abcd\x03\x10\x00\x01"
      "xy"s);
  put("journal", "built_three_changes",
      "\x02\x00\x03\x20\x00\x07\x01\x02\x03\x04\x05\x06\x07\x08\x00\x05\x1c\x00\x03wxyz\x00\x04\x00\x02\x01qr"s);
  put("journal", "built_cut",
      "\x01\x00\x03\x20\x00\x07\x01\x02\x03\x04\x05\x06\x07\x08\x00\x05\x1c\x00\x03wxyz\xb0\x00\x00"s);
  put("journal", "built_flipped",
      "\x01\x00\x03\x20\x00\x07\x01\x02\x03\x04\x05\x06\x07\x08\x00\x05\x1c\x00\x03wxyz\x98\x00\x10"s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fuzz_make_corpus <corpus directory>\n", stderr);
    return 2;
  }
  g_out = std::filesystem::absolute(argv[1]).string();
  files_corpus();
  keys_corpus();
  journal_corpus();
  return 0;
}
