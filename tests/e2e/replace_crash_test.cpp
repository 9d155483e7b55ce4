// restore --replace and repair put new files in place of a shop's all or
// nothing.  Each is killed at every system call that opens, writes, syncs,
// renames, removes or locks a file (kill_at_call, preloaded), and the
// power is cut at each of them: whatever the next opener of the directory
// is (videoshop-admin check, the program's start in a copy, the same
// command run again), it finds the old shop whole or the new shop whole,
// removed.dat and all.
//
// The power cut's model: a file's bytes are the system's once fsync
// returned; the directory's names (renames, removals, new files) once the
// directory's fsync returned, and of those made since, any subset may be
// kept, in any order.  So the image at a point is the directory as the
// last fsync of the directory left it, with any subset of the names made
// since laid over it (each new file with the bytes it had when the name
// was made, each rename with the bytes it moved).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "storage/log/decoded_log.h"
#include "storage/removed_log.h"
#include "storage/shop_handles.h"
#include "storage/shop_replace.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
const std::string admin = VIDEOSHOP_ADMIN_BINARY;

// The regular files directly in a directory, by name (the backups the
// commands write, in files or folders of their own, are left out).
using dir_files = std::map<std::string, std::vector<u8>>;

dir_files files_of(const std::string& dir) {
  dir_files out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.rfind("videoshop-backup-", 0) == 0) continue;
    out[name] = file_bytes(e.path().string());
  }
  return out;
}

void put_files(const std::string& dir, const dir_files& files) {
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    std::ofstream o(dir + "/" + name, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

// The shop as its users see it: the six files, removed.dat (or none) and
// whether a journal holds anything.
using shop_state = std::map<std::string, std::vector<u8>>;
shop_state shop_of(const dir_files& files) {
  shop_state s;
  for (const char* n : FILE_NAMES) s[n] = files.count(n) != 0 ? files.at(n) : std::vector<u8>{'?'};
  if (files.count(REMOVED_LOG_NAME) != 0) s[REMOVED_LOG_NAME] = files.at(REMOVED_LOG_NAME);
  if (files.count(JOURNAL_NAME) != 0 && !files.at(JOURNAL_NAME).empty()) s[JOURNAL_NAME] = files.at(JOURNAL_NAME);
  return s;
}

int run_admin(const std::string& args, int kill_at = 0, const std::string& trace = "") {
  std::string env = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" LD_PRELOAD=" +
                    std::string(VIDEOSHOP_KILL_AT_CALL_LIB) + " VIDEOSHOP_TEST_KILL_AT_CALL=" + std::to_string(kill_at);
  if (!trace.empty()) env += " VIDEOSHOP_TEST_CALL_TRACE='" + trace + "'";
  const int status = std::system((env + " exec " + admin + " " + args + " >/dev/null 2>&1").c_str());
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -100;
}

struct traced_call {
  std::string kind, a, b;
};

std::vector<traced_call> read_trace(const std::string& path) {
  std::vector<traced_call> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    int n = 0;
    traced_call c;
    words >> n >> c.kind >> c.a >> c.b;
    calls.push_back(c);
  }
  return calls;
}

// The name of a path in the shop's directory; "" for one elsewhere (a
// backup's files).
std::string base(const std::string& p, const std::string& shop) {
  return fs::path(p).parent_path() == fs::path(shop) ? fs::path(p).filename().string() : "";
}

// A shop with three videos and a customer removed (removed.dat holds him).
void make_shop(const std::string& dir, const std::string& first_title, bool with_removal) {
  const std::string here = fs::current_path().string();
  fs::create_directories(dir);
  fs::current_path(dir);
  {
    open_file_set files;
    add_video({first_title, "Drama", 2, 2, 1.5});
    add_video({first_title + " II", "Drama", 1, 1, 1.5});
    add_customer({"ANN", "Ann Smith"});
    add_customer({"BOB", "Bob Jones"});
    if (with_removal) remove_customer("BOB");
  }
  fs::current_path(here);
}

// What the opener that comes next finds after the directory was left as
// files: the state must be before or after.
void expect_whole(const dir_files& left, const shop_state& before, const shop_state& after, const std::string& what,
                  bool must_be_after, bool started_too = true) {
  static int n = 0;
  const std::string here = fs::temp_directory_path() / ("replace-crash-" + std::to_string(getpid()));
  const std::string d = here + "/" + std::to_string(++n);
  put_files(d, left);
  const int checked = run_admin("check '" + d + "'");
  const shop_state found = shop_of(files_of(d));
  EXPECT_TRUE(found == after || (!must_be_after && found == before))
      << what << ": the shop is neither the old one whole nor the new one (check said " << checked << ")";
  EXPECT_EQ(files_of(d).count(REPLACE_INTENT_NAME), 0u) << what << ": the intent was left";
  if (!started_too) {
    fs::remove_all(d);
    return;
  }
  // The program's start (its door, then its file set) in a copy finds the same.
  const std::string copy = d + "-started";
  put_files(copy, left);
  const std::string cwd = fs::current_path().string();
  fs::current_path(copy);
  {
    shop_handles door;
    EXPECT_EQ(open_shop_files("", shop_use::program, door).kind, shop_refusal_kind::none) << what;
  }
  { open_file_set files; }
  fs::current_path(cwd);
  const shop_state started = shop_of(files_of(copy));
  std::string differ;
  for (const auto& [name, bytes] : after)
    if (started.count(name) == 0 || started.at(name) != bytes) differ += " " + name;
  for (const auto& [name, bytes] : started)
    if (after.count(name) == 0) differ += " +" + name;
  EXPECT_TRUE(started == after || (!must_be_after && started == before))
      << what << ", started by the program: differs from the new in" << differ;
  fs::remove_all(d);
  fs::remove_all(copy);
}

void kill_everywhere(const std::string& top, const std::string& command, const std::function<void()>& setup) {
  const std::string shop = top + "/shop";
  fs::remove_all(shop);
  setup();
  const shop_state before = shop_of(files_of(shop));
  const std::string trace = top + "/trace";
  fs::remove(trace);
  ASSERT_LE(run_admin(command, 0, trace), 1) << command;
  const std::vector<traced_call> calls = read_trace(trace);
  const shop_state after = shop_of(files_of(shop));
  ASSERT_NE(before, after) << "the command changed nothing";
  ASSERT_GT(calls.size(), 10u);
  // The directory as each kill left it: killed[k] after the calls before k.
  std::vector<dir_files> killed(calls.size() + 2);
  for (std::size_t k = 1; k <= calls.size() + 1; ++k) {
    fs::remove_all(shop);
    setup();
    const int status = run_admin(command, static_cast<int>(k));
    if (k <= calls.size()) {
      ASSERT_EQ(status, -SIGKILL) << "call " << k << " did not come";
    }
    killed[k] = files_of(shop);
    const std::string what = "killed at call " + std::to_string(k) + " (" +
                             (k <= calls.size() ? calls[k - 1].kind : std::string("after the end")) + ")";
    expect_whole(killed[k], before, after, what, k > calls.size());
    // The same command run again ends with the new shop.
    EXPECT_LE(run_admin(command), 1) << what << ", run again";
    EXPECT_EQ(shop_of(files_of(shop)), after) << what << ", run again";
  }
  // The power cut at each call: the names made since the last sync of the
  // directory, any subset of them kept.
  std::mt19937 rng(11);
  std::size_t synced = 1;  // killed[synced]: the directory as last synced
  for (std::size_t k = 1; k <= calls.size() + 1; ++k) {
    if (k > 1 && calls[k - 2].kind == "dirsync") synced = k;
    std::vector<std::size_t> ops;
    for (std::size_t c = synced; c < k; ++c)
      if (calls[c - 1].kind == "rename" || calls[c - 1].kind == "unlink" || calls[c - 1].kind == "create")
        ops.push_back(c);
    const std::size_t subsets = ops.size() <= 4 ? (std::size_t{1} << ops.size()) : 16;
    for (std::size_t s = 0; s < subsets; ++s) {
      // Every subset of a few; of more, none, all and random ones.
      const std::size_t mask = ops.size() <= 4 || s == 0 ? s : s == 1 ? ~std::size_t{0} : rng();
      dir_files image = killed[synced];
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if ((mask >> i & 1) == 0) continue;
        const traced_call& c = calls[ops[i] - 1];
        const std::string a = base(c.a, shop), b = base(c.b, shop);
        if (a.empty()) continue;
        const dir_files& then = killed[ops[i] + 1];  // just after the call
        const dir_files& at = killed[ops[i]];        // just before it
        if (c.kind == "unlink") {
          image.erase(a);
        } else if (c.kind == "rename" && at.count(a) != 0) {
          image[b] = at.at(a);
          image.erase(a);
        } else if (c.kind == "create" && then.count(a) != 0) {
          image[a] = killed[k].count(a) != 0 ? killed[k].at(a) : then.at(a);
        }
      }
      expect_whole(image, before, after,
                   "power cut at call " + std::to_string(k) + ", names kept " + std::to_string(mask) + " of " +
                       std::to_string(ops.size()),
                   k > calls.size(), false);
    }
  }
}

TEST(ReplaceCrash, RestoreKilledOrCutAtEveryCallLeavesTheOldShopOrTheNew) {
  temp_dir top;
  for (const bool archive_has_removed : {true, false}) {
    SCOPED_TRACE(archive_has_removed ? "an archive with removed.dat" : "an archive without removed.dat");
    const std::string from = top.path() + "/from";
    fs::remove_all(from);
    make_shop(from, "Casablanca", archive_has_removed);
    const std::string archive = top.path() + "/archive.tar";
    ASSERT_EQ(run_admin("backup '" + from + "' -o '" + archive + "'"), 0);
    kill_everywhere(top.path(), "restore '" + archive + "' '" + top.path() + "/shop' --replace",
                    [&] { make_shop(top.path() + "/shop", "Alien", true); });
  }
}

TEST(ReplaceCrash, RepairKilledOrCutAtEveryCallLeavesTheOldShopOrTheNew) {
  temp_dir top;
  const std::string shop = top.path() + "/shop";
  kill_everywhere(top.path(), "repair '" + shop + "'", [&] {
    make_shop(shop, "Alien", true);
    // One flipped bit in the first key of video.idx's root.
    const auto idx = file_bytes(shop + "/video.idx");
    patch_file(shop + "/video.idx", 148, {static_cast<u8>(idx[148] ^ 0x01)});
  });
}

}  // namespace
