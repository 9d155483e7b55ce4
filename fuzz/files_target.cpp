// Damaged files: a valid shop, damaged as the input says (bytes flipped,
// values and links written over, files cut short or grown), opened as
// start-up opens it, then driven through an input-chosen list of storage
// operations.  Each run must end normally or with the clean fatal way out,
// and must leave no fault in the files that was not there before it: a
// run that writes through damage without seeing it spreads the damage.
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

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "fuzz/byte_reader.h"
#include "fuzz/key_map.h"
#include "fuzz/oracle.h"
#include "fuzz/shop_dir.h"
#include "fuzz/shop_ops.h"
#include "screens/customer.h"
#include "screens/shop_files.h"
#include "screens/video.h"
#include "shell/startup.h"
#include "storage/btree.h"
#include "storage/fatal.h"

namespace {

constexpr int KEYS_NAMED = 48;      // keys 0..47: most stored in the seed shop, some not
constexpr int MAX_OPERATIONS = 32;  // bounds the work of one run
constexpr int MAX_BROWSE_KEYS = 24;
constexpr int ESC_BOUND = 200;      // keys asked past the input before a screen that will not close is a finding

const shop_bytes& seed_shop() {
  static const shop_bytes shop = make_shop({40, 12, 40});
  return shop;
}

// The unit a file is made of: links in it name multiples of this.
int unit_of(int file) {
  switch (file) {
    case TRANSACTION_DAT: return 44;
    case CUSTOMER_DAT: return CUSTOMER_LEN;
    case VIDEO_DAT: return VIDEO_LEN;
    case MISC_DAT: return 4;
    default: return NODESIZE;
  }
}

void put_le32(std::vector<u8>& f, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4 && at + i < f.size(); ++i) f[at + i] = static_cast<u8>(v >> (8 * i));
}

void keep_shop(const shop_bytes& shop, const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (int f = 0; f < FILE_COUNT; ++f)
    write_whole(dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)], shop[static_cast<std::size_t>(f)]);
}

void damage(shop_bytes& shop, byte_reader& in) {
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

struct operation {
  const char* name;
  void (*run)(byte_reader& in);
};

// What a run may do to the files.  The data tools' check and repair belong
// here too, as further rows.
constexpr operation operations[] = {
    {"look up a video", [](byte_reader& in) { video_rec r{}; find_video(in.byte() % KEYS_NAMED, r); }},
    {"look up a customer", [](byte_reader& in) { customer_rec r{}; find_customer_named(in.byte() % KEYS_NAMED, r); }},
    {"store a video", [](byte_reader& in) { store_video(in.byte() % KEYS_NAMED); }},
    {"store a customer", [](byte_reader& in) { store_customer(in.byte() % KEYS_NAMED); }},
    {"remove a video", [](byte_reader& in) { remove_video_named(in.byte() % KEYS_NAMED); }},
    {"remove a customer", [](byte_reader& in) { remove_customer_named(in.byte() % KEYS_NAMED); }},
    {"write a video back", [](byte_reader& in) { touch_video(in.byte() % KEYS_NAMED, in.byte()); }},
    {"enter transactions", [](byte_reader& in) { browse(in, true); }},
    {"display transactions", [](byte_reader& in) { browse(in, false); }},
};
constexpr int OPERATION_COUNT = static_cast<int>(std::size(operations));

void run_operations(byte_reader& in) {
  const std::unique_ptr<file_set> fs = open_files();
  set_shop_files(fs.get());
  struct unset {
    ~unset() { set_shop_files(nullptr); }
  } guard;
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
  shop_bytes shop = seed_shop();
  const in_scratch_dir here;
  byte_reader in(data, size);
  damage(shop, in);
  write_shop(shop);
  const std::vector<std::string> before = faults_of(".");
  // VIDEOSHOP_FUZZ_KEEP=<directory> keeps the files before and after the
  // run there, to read a finding by.
  const char* keep = std::getenv("VIDEOSHOP_FUZZ_KEEP");
  if (keep != nullptr) keep_shop(shop, std::string(keep) + "/before");
  try {
    run_operations(in);
  } catch (const storage_fatal& e) {
    // The clean way out: the step under way was abandoned.
    if (std::getenv("VIDEOSHOP_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "fatal: %s\n", e.message.c_str());
  }
  if (keep != nullptr) keep_shop(read_shop(), std::string(keep) + "/after");
  const std::vector<std::string> fresh = new_faults(before, faults_of("."));
  if (!fresh.empty()) {
    std::fprintf(stderr, "finding: the run left a fault that was not there before: %s\nbefore:\n", fresh.front().c_str());
    for (const std::string& b : before) std::fprintf(stderr, "  %s\n", b.c_str());
    std::abort();
  }
  return 0;
}
