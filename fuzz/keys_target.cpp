// Key streams: a small valid shop, and the input as keys typed into the
// menu tree and every screen behind it.  When the input runs out every key
// is Esc, so each open screen leaves as Esc leaves it; a screen still asking
// after many of them is a finding, as is any fatal ending on these valid
// files and any fault the checker finds in them afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/scripted.h"
#include "fuzz/key_map.h"
#include "fuzz/oracle.h"
#include "fuzz/scratch_dir.h"
#include "screens/shop_files.h"
#include "shell/menus.h"
#include "shell/startup.h"
#include "storage/messages.h"

namespace {

constexpr std::size_t MAX_KEYS = 400;  // bounds the work of one run
constexpr int ESC_BOUND = 200;

const shop_image& seed_shop() {
  static const shop_image shop = make_shop({12, 5, 30});
  return shop;
}

[[noreturn]] void finding(const char* what, const char* detail = "") {
  std::fprintf(stderr, "finding: %s%s\n", what, detail);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const shop_image& shop = seed_shop();
  const in_scratch_dir here;
  write_shop(shop);
  try {
    const std::unique_ptr<file_set> fs = open_files();
    set_shop_files(fs.get());
    struct unset {
      ~unset() { set_shop_files(nullptr); }
    } guard;
    scripted_console con;
    init_screen();
    for (std::size_t i = 0; i < size && i < MAX_KEYS; ++i) con.keys({key_of_byte(data[i])});
    int escapes = 0;
    con.generator = [&escapes] {
      if (++escapes > ESC_BOUND) finding("a screen does not close on Esc");
      return keys::ESC;
    };
    run_menu(main_menu, -1, -1, 0, 0);
  } catch (const storage_fatal& e) {
    finding("a fatal ending on valid files: ", fatal_text(e).c_str());
  }
  const std::vector<fault> faults = faults_of(".");
  if (!faults.empty()) finding("the keys left the files inconsistent: ", describe(faults.front()).c_str());
  return 0;
}
