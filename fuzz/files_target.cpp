// Damaged files: a valid shop, damaged as the input says (bytes flipped,
// values and links written over, files cut short or grown), opened as
// start-up opens it, then driven through an input-chosen list of storage
// operations and the data tools' check and repair.  Each run must end
// normally or with the clean fatal way out, and must leave no kind of
// fault in the files that was not there before it (fuzz/oracle.h): a run
// that writes through damage without seeing it spreads the damage.
//
// Input: a damage count, the damages, then operations (a byte choosing
// each from the table below, then its arguments).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/check_command.h"
#include "admin/repair_command.h"

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "fuzz/byte_reader.h"
#include "fuzz/key_map.h"
#include "fuzz/oracle.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/shop_ops.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "screens/video.h"
#include "shell/startup.h"
#include "storage/btree.h"
#include "storage/messages.h"

namespace {

constexpr int KEYS_NAMED = 48;      // keys 0..47: most stored in the seed shop, some not
constexpr int MAX_OPERATIONS = 32;  // bounds the work of one run
constexpr int MAX_BROWSE_KEYS = 24;
constexpr int ESC_BOUND = 200;  // keys asked past the input before a screen that will not close is a finding

const shop_image& seed_shop() {
  static const shop_image shop = make_shop({40, 12, 40});
  return shop;
}

// The unit a file is made of: links in it name multiples of this.
int unit_of(int file) {
  switch (file) {
    case TRANSACTION_DAT: return TRANSACTION_LEN;
    case CUSTOMER_DAT: return CUSTOMER_LEN;
    case VIDEO_DAT: return VIDEO_LEN;
    case MISC_DAT: return 4;
    default: return NODESIZE;
  }
}

void put_le32(std::vector<u8>& f, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4 && at + i < f.size(); ++i) f[at + i] = static_cast<u8>(v >> (8 * i));
}

void keep_shop(const shop_image& shop, const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (int f = 0; f < FILE_COUNT; ++f)
    write_whole(dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)], shop[static_cast<std::size_t>(f)]);
}

void damage(shop_image& shop, byte_reader& in) {
  const int count = in.byte() % 8;
  for (int i = 0; i < count; ++i) {
    const int what = in.byte();
    const int file = what % FILE_COUNT;
    auto& f = shop[static_cast<std::size_t>(file)];
    const std::size_t at = f.empty() ? 0 : in.u16() % f.size();
    switch ((what / FILE_COUNT) % 5) {
      case 0:  // a byte gone bad
        if (!f.empty()) f[at] ^= in.byte();
        break;
      case 1:  // any value over four bytes
        put_le32(f, at, in.u32());
        break;
      case 2: {  // a link to another place of the same file, or NIL
        const std::size_t unit = static_cast<std::size_t>(unit_of(file));
        const u8 v = in.byte();
        const std::uint32_t link =
            v == 255 ? 0xFFFFFFFFu : static_cast<std::uint32_t>((v % (f.size() / unit + 2)) * unit);
        put_le32(f, at & ~std::size_t{3}, link);
        break;
      }
      case 3:  // a copy cut short
        f.resize(at);
        break;
      default:  // a file grown by bytes that belong to nothing
        f.insert(f.end(), in.byte() % 64, in.byte());
        break;
    }
  }
}

// The customer's transactions in the browser with keys from the input.
void browse(byte_reader& in, bool edit) {
  const int customer = in.byte() % 16;
  const int n = in.byte() % MAX_BROWSE_KEYS;
  scripted_console con;
  init_screen();
  for (int i = 0; i < n; ++i) con.keys({key_of_byte(in.byte())});
  // Then the keys of a user who wants to leave: Esc, and where a field will
  // not let go (a date field keeps asking until its text is a valid date,
  // and a damaged record's date may be none), a valid date and Esc again.
  static constexpr std::array<int, 9> leaving = {keys::ESC, keys::ESC, '0', '1', '0', '1', '8', '0', keys::ESC};
  int asked = 0;
  con.generator = [&asked] {
    if (++asked > ESC_BOUND) {
      std::fputs("finding: the transaction browser does not close\n", stderr);
      std::abort();
    }
    return leaving[static_cast<std::size_t>(asked - 1) % leaving.size()];
  };
  browse_transactions(customer, edit);
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// The program's files while a run goes on, and the faults the run is held
// to: those the damage made, until a repair mends them (known_damage_of).
std::unique_ptr<file_set> g_files;
std::vector<fault> g_known_faults;

void open_program_files() {
  g_files = open_files();
  set_shop_files(g_files.get());
}

// As the program leaving: its files closed and its lock on misc.dat let go.
void close_program_files() {
  set_shop_files(nullptr);
  g_files.reset();
}

// videoshop-admin check, either beside the running program (--force) or
// with the program closed, under its own lock.  Whatever the damage, its
// verdict is the checker's: status 0 on clean files, 1 on damaged ones.
void admin_check(byte_reader& in) {
  const bool beside = in.byte() % 2 == 1;
  if (!beside) close_program_files();
  std::ostringstream out, err;
  const int status =
      check_command(beside ? std::vector<std::string>{".", "--force"} : std::vector<std::string>{"."}, out, err);
  // Beside the program the check reads the changes it holds through the
  // journal; the oracle reads the files themselves, once they have them.
  if (beside) g_files->checkpoint();
  const std::vector<fault> faults = faults_of(".");
  if (status != (faults.empty() ? 0 : 1))
    finding("videoshop-admin check ended with status " + std::to_string(status) + " on files with " +
            std::to_string(faults.size()) + " faults: " + err.str());
  if (!beside) open_program_files();
}

// videoshop-admin repair, with the program closed (repair takes the lock
// itself), then the program started again.  A repair that goes ahead
// must leave files the checker finds clean, and from then on the run is
// held to them (with the duplicates repair keeps out of the indexes).
// One that refuses must change nothing, which the rule at the end of the
// run holds it to.
void admin_repair(byte_reader&) {
  close_program_files();
  std::ostringstream out, err;
  const int status = repair_command({"."}, out, err);
  // Each repair that changes anything leaves a backup directory; they
  // would pile up in the scratch directory from run to run.
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().rfind("videoshop-backup-", 0) == 0) std::filesystem::remove_all(e.path());
  if (status == 0) {
    const std::vector<fault> faults = faults_of(".");
    if (!faults.empty()) finding("videoshop-admin repair succeeded and left a fault: " + describe(faults.front()));
    g_known_faults = known_damage_of(".");
  } else if (status == 1) {
    finding("videoshop-admin repair could not mend the files: " + out.str());
  }
  open_program_files();
}

struct operation {
  const char* name;
  void (*run)(byte_reader& in);
};

// What a run may do to the files.  Rows are only ever added at the end:
// an input names a row by its place.
constexpr operation operations[] = {
    {"look up a video",
     [](byte_reader& in) {
       video_rec r{};
       find_video(in.byte() % KEYS_NAMED, r);
     }},
    {"look up a customer",
     [](byte_reader& in) {
       customer_rec r{};
       find_customer_named(in.byte() % KEYS_NAMED, r);
     }},
    {"store a video", [](byte_reader& in) { store_video(in.byte() % KEYS_NAMED); }},
    {"store a customer", [](byte_reader& in) { store_customer(in.byte() % KEYS_NAMED); }},
    {"remove a video", [](byte_reader& in) { remove_video_named(in.byte() % KEYS_NAMED); }},
    {"remove a customer", [](byte_reader& in) { remove_customer_named(in.byte() % KEYS_NAMED); }},
    {"write a video back", [](byte_reader& in) { touch_video(in.byte() % KEYS_NAMED, in.byte()); }},
    {"enter transactions", [](byte_reader& in) { browse(in, true); }},
    {"display transactions", [](byte_reader& in) { browse(in, false); }},
    {"check with videoshop-admin", admin_check},
    {"repair with videoshop-admin", admin_repair},
};
constexpr int OPERATION_COUNT = static_cast<int>(std::size(operations));

void run_operations(byte_reader& in) {
  struct closer {
    ~closer() { close_program_files(); }
  } guard;
  open_program_files();
  // VIDEOSHOP_FUZZ_TRACE=1 names each operation, to read a finding by.
  const bool trace = std::getenv("VIDEOSHOP_FUZZ_TRACE") != nullptr;
  for (int i = 0; i < MAX_OPERATIONS && !in.empty(); ++i) {
    const operation& op = operations[in.byte() % OPERATION_COUNT];
    if (trace) std::fprintf(stderr, "operation: %s\n", op.name);
    op.run(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  shop_image shop = seed_shop();
  const in_scratch_dir here;
  byte_reader in(data, size);
  damage(shop, in);
  write_shop(shop);
  g_known_faults = known_damage_of(".");
  // VIDEOSHOP_FUZZ_KEEP=<directory> keeps the files before and after the
  // run there, to read a finding by.
  const char* keep = std::getenv("VIDEOSHOP_FUZZ_KEEP");
  if (keep != nullptr) keep_shop(shop, std::string(keep) + "/before");
  try {
    run_operations(in);
  } catch (const storage_fatal& e) {
    // The clean way out: the step under way was abandoned.
    if (std::getenv("VIDEOSHOP_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "fatal: %s", fatal_text(e).c_str());
  }
  if (keep != nullptr) keep_shop(read_shop(), std::string(keep) + "/after");
  const std::vector<fault> fresh = new_faults(g_known_faults, faults_of("."));
  if (!fresh.empty()) {
    std::fprintf(stderr, "finding: the run left a fault that was not there before: %s\nbefore:\n",
                 describe(fresh.front()).c_str());
    for (const fault& b : g_known_faults) std::fprintf(stderr, "  %s\n", describe(b).c_str());
    std::abort();
  }
  return 0;
}
