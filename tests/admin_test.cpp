// The admin commands on small shops built by the storage code: check's
// verdicts and refusals, repair of every kind of damage the checker knows,
// and the exact lines of export and report.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

#include "admin/backup_command.h"
#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/import_command.h"
#include "admin/out/progress.h"
#include "admin/repair_command.h"
#include "admin/report_command.h"
#include "admin/search_command.h"
#include "admin/sync_command.h"
#include "admin/view/cp437_utf8.h"
#include "admin/out/table_out.h"
#include "charset/cp437.h"
#include "storage/file_set.h"
#include "storage/log/log_reader.h"
#include "storage/removed_log.h"
#include "tests/support/fatal_of.h"
#include "tests/support/log_image.h"
#include "tests/support/shop_damage.h"
#include "tests/support/command_run.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> backups(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind("videoshop-backup-", 0) == 0) out.push_back(dir + "/" + e->d_name);
  closedir(d);
  return out;
}

// The shop is built with the files open; the commands run with them
// closed, as they would beside a program that is not running.
struct AdminTest : testing::Test {
  temp_dir dir;
  std::optional<open_file_set> files;
  void SetUp() override { files.emplace(); }
  void close_files() { files.reset(); }
  run_result check(std::vector<std::string> more = {}) {
    more.insert(more.begin(), dir.path());
    return run(check_command, more);
  }
};

struct SampleShop : AdminTest {
  void SetUp() override {
    AdminTest::SetUp();
    build_sample_shop();
    close_files();
  }
};

TEST_F(SampleShop, ACleanShopChecksCleanWithASummary) {
  const run_result r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      "videos 37, customers 2, transactions 6 (1 left behind); free records 3 videos, 1 customers, 0 transactions;"
      " free index nodes 1; index heights video 2, customer 1\nclean\n");
}

TEST_F(SampleShop, EachDamageIsFoundAndRepairedKeepingEveryLiveRecordFindable) {
  const auto pristine = shop_bytes(dir.path());
  for (const auto& c : sample_shop_damage()) {
    SCOPED_TRACE(c.what);
    c.apply();
    const auto damaged = shop_bytes(dir.path());
    const run_result found = check();
    EXPECT_EQ(found.status, 1) << found.out;
    EXPECT_NE(found.out.find(c.expect), std::string::npos) << found.out;

    const run_result repaired = run(repair_command, {dir.path()});
    EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    const auto b = backups(dir.path());
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(repaired.out.find("backup of the six files before repair: " + b[0]), std::string::npos) << repaired.out;
    EXPECT_TRUE(shop_bytes(b[0]) == damaged) << "the backup holds the files as they were";
    EXPECT_EQ(check().status, 0) << check().out;
    {
      open_file_set reopened;
      const findable_result f = find_every_live_record();
      EXPECT_TRUE(f.missing.empty()) << f.missing.front();
      EXPECT_EQ(f.videos, 37);
      EXPECT_EQ(f.customers, 2);
    }
    ASSERT_EQ(std::system(("rm -rf '" + b[0] + "'").c_str()), 0);
    restore_shop(dir.path(), pristine);
  }
}

// misc.dat emptied, cut short, zeroed or written over beside the data:
// nothing says which records are free, yet the freed ones stay free and
// every live record comes back.  The free list's own links lead to the
// freed records, and nothing else vouches for them; the index keys, the
// customers' chains and the links both ways between records vouch for the
// live ones (the transaction CAROL left behind among them).
TEST_F(SampleShop, ALostControlFileBringsNoFreedRecordBack) {
  const auto pristine = shop_bytes(dir.path());
  struct loss {
    const char* what;
    std::vector<u8> misc;
  };
  std::vector<u8> garbage(MISC_SIZE);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<u8>(0x5A + 37 * i);
  std::vector<u8> zeroed_first = pristine[MISC_DAT];
  std::fill_n(zeroed_first.begin(), 12, u8{0});  // the transactions' heads
  const std::vector<loss> losses = {
      {"empty", {}},
      {"cut short", std::vector<u8>(pristine[MISC_DAT].begin(), pristine[MISC_DAT].begin() + 20)},
      {"zeroed", std::vector<u8>(MISC_SIZE, 0)},
      {"written over", garbage},
      {"the transactions' heads zeroed", zeroed_first}};
  for (const loss& l : losses) {
    SCOPED_TRACE(l.what);
    write_file(dir.path() + "/misc.dat", l.misc);
    EXPECT_EQ(check().status, 1);
    const run_result r = run(repair_command, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const run_result after = check();
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(
        after.out.rfind("videos 37, customers 2, transactions 6 (1 left behind); free records 3 videos, 1 customers, "
                        "0 transactions;",
                        0),
        0u)
        << r.out << after.out;
    {
      open_file_set reopened;
      const findable_result f = find_every_live_record();
      EXPECT_TRUE(f.missing.empty());
      EXPECT_EQ(f.videos, 37) << "the three freed videos stay free";
      EXPECT_EQ(f.customers, 2);
    }
    for (const auto& backup : backups(dir.path())) ASSERT_EQ(std::system(("rm -rf '" + backup + "'").c_str()), 0);
    restore_shop(dir.path(), pristine);
  }
}

// misc.dat made afresh beside the data (every head NIL), written over
// with 0xFF, or with only some heads lost: the chains it names are empty
// and whole, yet every live record comes back, and the freed ones stay
// free: the index keys, the customers' chains and the links between
// records say which is which.  A record removed from the head of its
// chain while the free list was empty has both links NIL, like an only
// record: it stays free.
TEST(BlankHeads, EveryLiveRecordComesBackAndNoRemovedOne) {
  struct shop_case {
    const char* what;
    void (*build)();
    const char* counts;  // check's summary after repair, up to the free records
    int videos, customers;
  };
  const std::vector<shop_case> shops = {
      {"the sample shop", build_sample_shop,
       "videos 37, customers 2, transactions 6 (1 left behind); free records 3 videos, 1 customers, 0 transactions;",
       37, 2},
      {"the first video removed while the free list is empty",
       [] {
         for (const char* t : {"Alien", "Brazil", "Casablanca"}) add_video({t});
         remove_video("Alien");
       },
       "videos 2, customers 0, transactions 0 (0 left behind); free records 1 videos, 0 customers, 0 transactions;", 2,
       0},
      {"the first customer, with a loan, removed while the free list is empty",
       [] {
         const recpos adams = add_customer({"ADAMS", "Al Adams"});
         const recpos baker = add_customer({"BAKER", "Bo Baker"});
         add_transaction(adams, "Alien", 'L', packed_date(1, 12, 26));
         add_transaction(baker, "Brazil", 'L', packed_date(2, 12, 26));
         remove_customer("ADAMS");
       },
       "videos 0, customers 1, transactions 2 (1 left behind); free records 0 videos, 1 customers, 0 transactions;", 0,
       1},
  };
  struct blanking {
    const char* what;
    int from, to;  // the bytes of misc.dat set to 0xFF
  };
  const std::vector<blanking> blankings = {{"every head", 0, 44},
                                           {"the videos' heads", VIDEO_HEADER, VIDEO_HEADER + 12},
                                           {"the customers' heads", CUSTOMER_HEADER, CUSTOMER_HEADER + 12},
                                           {"the transactions' heads", 0, 12}};
  for (const shop_case& shop : shops) {
    SCOPED_TRACE(shop.what);
    temp_dir dir;
    {
      open_file_set files;
      shop.build();
    }
    const auto pristine = shop_bytes(dir.path());
    for (const blanking& b : blankings) {
      SCOPED_TRACE(b.what);
      patch_file(dir.path() + "/misc.dat", b.from, std::vector<u8>(static_cast<std::size_t>(b.to - b.from), 0xFF));
      const run_result r = run(repair_command, {dir.path()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out.find("added key"), std::string::npos) << r.out;
      const run_result after = run(check_command, {dir.path()});
      EXPECT_EQ(after.status, 0) << after.out;
      EXPECT_EQ(after.out.rfind(shop.counts, 0), 0u) << after.out;
      {
        open_file_set reopened;
        const findable_result f = find_every_live_record();
        EXPECT_TRUE(f.missing.empty());
        EXPECT_EQ(f.videos, shop.videos);
        EXPECT_EQ(f.customers, shop.customers);
      }
      for (const auto& backup : backups(dir.path())) ASSERT_EQ(std::system(("rm -rf '" + backup + "'").c_str()), 0);
      restore_shop(dir.path(), pristine);
    }
  }
}

TEST_F(SampleShop, RepairOfACleanShopChangesNothing) {
  const auto before = shop_bytes(dir.path());
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("nothing to repair", 0), 0u) << r.out;
  EXPECT_TRUE(shop_bytes(dir.path()) == before);
  EXPECT_TRUE(backups(dir.path()).empty());
}

TEST_F(SampleShop, RepairNamesWhatItChanged) {
  patch_i32(dir.path() + "/misc.dat", VIDEO_HEADER, NIL);  // three freed videos on no list
  patch_file(dir.path() + "/video.dat", 60 + V_RENTAL_CHARGE, {0, 0, 0, 0, 0, 0, 0xF0, 0xFF});
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("found 4 faults:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("video.dat: free list rebuilt: 3 records"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("video.dat: record 60 'Film 01': rental charge -infinity set to 0.00"), std::string::npos)
      << r.out;
  EXPECT_EQ(get_f64(file_bytes(dir.path() + "/video.dat").data() + 60 + V_RENTAL_CHARGE), 0.0);
}

TEST_F(AdminTest, DuplicateKeysAreReportedAndKeptOutOfTheIndex) {
  add_video({"Alien"});
  const recpos second = append_unindexed_video("ALIEN");  // the same key in other letters
  append_unindexed_video("Brazil");                       // not indexed at all
  close_files();
  EXPECT_EQ(check().status, 1);
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("video.dat: record " + std::to_string(second) +
                       " has the key 'ALIEN' of record 0: kept out of the index, not deleted"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("video.idx: added key 'Brazil'"), std::string::npos) << r.out;
  const run_result after = check();
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("videos 3,"), std::string::npos) << "the duplicate stays live: " << after.out;
  EXPECT_NE(after.out.find("duplicate keys kept out of the indexes 1"), std::string::npos) << after.out;
}

// Keys in messages as the export gives them: UTF-8, not escapes.
TEST_F(AdminTest, AccentedKeysInMessagesAreUtf8) {
  add_video({"Alien"});
  const recpos amelie = append_unindexed_video("Am\x82lie");  // 0x82: e acute
  close_files();
  const run_result c = check();
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("video.dat: record " + std::to_string(amelie) + ": key 'Amélie' is not in video.idx"),
            std::string::npos)
      << c.out;
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_NE(r.out.find("video.idx: added key 'Amélie'"), std::string::npos) << r.out;
}

// --force once let a reading command read beside the running program: the
// four that took it still do, and say so in one wording; the commands that
// never took it refuse it as any unknown option.
TEST_F(SampleShop, ForceIsAcceptedByTheReadersInOneWording) {
  struct reader {
    command_fn command;
    std::vector<std::string> args;
  };
  const std::string d = dir.path();
  for (const reader& r : std::vector<reader>{{check_command, {d}},
                                             {export_command, {d, "videos"}},
                                             {report_command, {d, "videos"}},
                                             {search_command, {d, "Film"}}}) {
    std::vector<std::string> forced = r.args;
    forced.push_back("--force");
    const run_result plain = run(r.command, r.args), with_force = run(r.command, forced);
    EXPECT_EQ(with_force.status, plain.status) << r.args[1] << with_force.err;
    EXPECT_EQ(with_force.out, plain.out) << r.args[1];
    const run_result help = run(r.command, {"--help"});
    EXPECT_NE(help.out.find("(--force, once needed for this, is accepted and changes nothing.)\n"), std::string::npos)
        << help.out;
  }
  for (const command_fn c : {repair_command, backup_command}) {
    const run_result r = run(c, {d, "--force"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option --force"), std::string::npos) << r.err;
  }
  // The commands whose one word is the directory: a second is a usage
  // error, followed by the help; nothing is opened.
  for (const command_fn c : {check_command, repair_command, backup_command}) {
    const run_result r = run(c, {d, d});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(": too many arguments\nusage: videoshop-admin "), std::string::npos) << r.err;
    EXPECT_EQ(run(c, {"--help"}).status, 0);
  }
}

TEST_F(SampleShop, ReadersWorkBesideTheProgramAndRepairIsRefused) {
  const int held = open((dir.path() + "/misc.dat").c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const run_result c = check();
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(check({"--force"}).status, 0) << "--force is still accepted";
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("videoshop is running in " + dir.path() + " (it holds the lock on misc.dat): close it first"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("--force"), std::string::npos) << r.err;
  const run_result e = run(export_command, {dir.path(), "videos"});
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_NE(e.out.find("\"title\":\"Film 39\""), std::string::npos) << e.out;
  EXPECT_EQ(run(report_command, {dir.path(), "out"}).status, 0);
  EXPECT_EQ(run(search_command, {dir.path(), "film 3"}).status, 0);
  close(held);
  EXPECT_EQ(check().status, 0);
}

// A log of the given changes, tied to the six files as they stand in dir.
std::vector<u8> log_for(const std::string& dir, const std::vector<std::vector<journal_entry>>& changes) {
  log_files files;
  for (int f = 0; f < FILE_COUNT; ++f)
    files[static_cast<std::size_t>(f)] = read_file(dir + "/" + FILE_NAMES[static_cast<std::size_t>(f)]);
  return encode_log(7, files, changes);
}

// A category written over the first video's (a change that keeps the shop whole).
const std::vector<std::vector<journal_entry>> NEW_CATEGORY = {
    {{VIDEO_DAT, V_CATEGORY, {'W', 'e', 's', 't', 'e', 'r', 'n'}}}};

TEST_F(SampleShop, FinishedChangesAreReadAsTheNextStartMakesThemAndRepairMakesThem) {
  const std::string journal = dir.path() + "/videoshop.journal";
  write_file(journal, {});
  EXPECT_EQ(check().status, 0) << "an empty journal holds no change";
  write_file(journal, {'V', 'S', 'W'});
  EXPECT_EQ(check().status, 0) << "a log cut short while it was written never reached the files";
  const std::vector<u8> committed = log_for(dir.path(), NEW_CATEGORY);
  write_file(journal, committed);
  const std::vector<u8> video_before = read_file(dir.path() + "/video.dat");
  // Left by a run that ended without its checkpoint (the program is not
  // running): read as the next start will make the files.
  const run_result c = check();
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(
      c.out.find(
          "videoshop.journal: 1 finished change left by a run that did not end normally, checked as the next start"),
      std::string::npos)
      << c.out;
  const run_result e = run(export_command, {dir.path(), "videos"});
  EXPECT_NE(e.out.find("\"category\":\"Western"), std::string::npos) << e.out;
  // Beside a running program, whose change is logged and its writes to
  // the files not made yet: the same view.
  {
    const int held = open((dir.path() + "/misc.dat").c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const run_result beside = run(export_command, {dir.path(), "videos"});
    EXPECT_NE(beside.out.find("\"category\":\"Western"), std::string::npos) << beside.out;
    EXPECT_EQ(check().status, 0);
    close(held);
  }
  EXPECT_EQ(read_file(dir.path() + "/video.dat"), video_before) << "reading writes nothing";
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("made the 1 finished change of videoshop.journal"), std::string::npos) << r.out;
  EXPECT_EQ(file_length(journal), 0);
  const auto video = read_file(dir.path() + "/video.dat");
  EXPECT_EQ(std::string(video.begin() + V_CATEGORY, video.begin() + V_CATEGORY + 7), "Western");
  EXPECT_EQ(check().status, 0);
}

// check reads the files as the journal's finished changes leave them: a
// change that breaks a link is a fault while it waits in the journal, and
// the files themselves are clean.
TEST_F(SampleShop, CheckSeesWhatTheJournalsChangesLeave) {
  const std::string journal = dir.path() + "/videoshop.journal";
  std::vector<u8> bad_link(4);
  put_i32(bad_link.data(), 3);  // ALICE's first transaction: no record's start
  write_file(journal, log_for(dir.path(), {{{CUSTOMER_DAT, C_FIRST_TRANSACTION, bad_link}}}));
  for (const bool beside : {false, true}) {
    const int held = open((dir.path() + "/misc.dat").c_str(), O_RDWR);
    ASSERT_TRUE(!beside || flock(held, LOCK_EX | LOCK_NB) == 0);
    const run_result r = check();
    close(held);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("customer.dat: record 0"), std::string::npos) << r.out;
  }
  write_file(journal, {});
  EXPECT_EQ(check().status, 0);
}

// A log the program refuses: reported by check, set aside by repair (kept
// in the backup), after which the program starts.
TEST_F(SampleShop, ALogTheProgramRefusesIsReportedAndRepairSetsItAside) {
  const std::string journal = dir.path() + "/videoshop.journal";
  std::vector<u8> damaged = log_for(dir.path(), {NEW_CATEGORY[0], NEW_CATEGORY[0]});
  damaged[log_format::LOG_HEADER_SIZE + 20] ^= 0x40;  // in the first change, before the second's commit
  std::vector<u8> old = {'V', 'S', 'J', 'R', 'N', 'L', '0', '1'};
  old.resize(80, 0x41);
  struct refused {
    std::vector<u8> journal;
    const char* reported;
  };
  for (const refused& c : {refused{damaged, "videoshop.journal: damaged"},
                           refused{old, "videoshop.journal: left by an earlier version of videoshop"}}) {
    write_file(journal, c.journal);
    const run_result before = check();
    EXPECT_EQ(before.status, 1) << before.out << before.err;
    EXPECT_NE(before.out.find(c.reported), std::string::npos) << before.out;
    // The journal is the one fault, and it is shown: none is left unsaid.
    EXPECT_NE(before.out.find("\n1 fault\n"), std::string::npos) << before.out;
    EXPECT_EQ(before.out.find("more faults"), std::string::npos) << before.out;
    const run_result r = run(repair_command, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The files have no fault: no empty list of them is announced.
    EXPECT_EQ(r.out.find("found 0 faults"), std::string::npos) << r.out;
    EXPECT_EQ(file_length(journal), 0);
    const auto at = r.out.find("backup of the six files before repair: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string backup = r.out.substr(at + 39, r.out.find('\n', at) - at - 39);
    EXPECT_EQ(read_file(backup + "/videoshop.journal"), c.journal);
    EXPECT_EQ(check().status, 0);
  }
  // The damaged log's finished changes are counted: the one before the
  // damage and the one after it.
  write_file(journal, damaged);
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_NE(r.out.find("damaged videoshop.journal moved into the backup: it holds 2 finished changes that could not "
                       "be made; they are kept in "),
            std::string::npos)
      << r.out;
}

// With the program closed, the readers read the files alone beside a
// journal the program refuses, which may hold finished changes the files
// lack: each says so beside its output, which it still gives, and ends
// with status 1.
TEST_F(SampleShop, ReadersBesideARefusedJournalSayTheFilesAreReadWithoutIt) {
  const std::string d = dir.path();
  write_file(d + "/videoshop.journal", std::vector<u8>(100, 'X'));  // not a log at all
  struct reader {
    command_fn command;
    std::vector<std::string> args;
  };
  for (const reader& r : std::vector<reader>{
           {export_command, {d, "videos"}}, {report_command, {d, "videos"}}, {search_command, {d, "Film"}}}) {
    const run_result got = run(r.command, r.args);
    EXPECT_EQ(got.status, 1) << r.args[1] << got.err;
    EXPECT_NE(got.out.find("Film"), std::string::npos) << r.args[1] << got.out;
    EXPECT_NE(got.err.find("videoshop.journal: damaged: the files were read without it, and may lack changes it "
                           "holds (repair keeps it in a backup, and makes its changes if they fit the files' "
                           "sizes)\n"),
              std::string::npos)
        << r.args[1] << got.err;
  }
}

// A journal far larger than memory (a sparse file put in its place) is
// refused by the program, which names repair: repair keeps it whole in its
// backup, without reading it into memory.
TEST_F(SampleShop, AJournalLargerThanMemoryIsSetAsideByRepair) {
  const std::string journal = dir.path() + "/videoshop.journal";
  constexpr off_t HUGE_SIZE = off_t{1} << 40;
  write_file(journal, {});
  ASSERT_EQ(::truncate(journal.c_str(), HUGE_SIZE), 0);
  const run_result before = check();
  EXPECT_EQ(before.status, 1) << before.out << before.err;
  EXPECT_NE(before.out.find("(repair keeps it in a backup, and makes its changes if they fit the files' sizes)"),
            std::string::npos)
      << before.out;
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(file_length(journal), 0);
  const auto at = r.out.find("backup of the six files before repair: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string backup = r.out.substr(at + 39, r.out.find('\n', at) - at - 39);
  EXPECT_EQ(file_length(backup + "/videoshop.journal"), HUGE_SIZE);
  EXPECT_EQ(check().status, 0);
}

// A log whose pages do not all hold what it expects (a byte spoilt beside
// it) is refused by the program, and made by repair when the files' sizes
// fit it: its finished change is not lost through the step the message
// names, and the files and the journal as they stood are kept first.
TEST_F(SampleShop, ALogRefusedForOneSpoiltByteIsMadeByRepairAfterABackup) {
  const std::string journal = dir.path() + "/videoshop.journal";
  const std::vector<u8> log = log_for(dir.path(), NEW_CATEGORY);
  write_file(journal, log);
  const std::string video = dir.path() + "/video.dat";
  std::vector<u8> spoilt = read_file(video);
  spoilt[V_CATEGORY + 15] ^= 0x20;  // on the page the change writes, not among its bytes
  write_file(video, spoilt);
  const std::string said = fatal_of([] { open_file_set f; });
  EXPECT_NE(said.find("do not fit these files"), std::string::npos) << said;
  EXPECT_EQ(read_file(journal), log) << "a refused journal is kept as it is";

  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string kept_at = "the six files and the journal as they stood are kept in ";
  const auto at = r.out.find(kept_at);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 of the pages it writes hold bytes it did not expect"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("made the 1 finished change of videoshop.journal"), std::string::npos) << r.out;
  const std::string kept = r.out.substr(at + kept_at.size(), r.out.find('\n', at) - at - kept_at.size());
  EXPECT_EQ(read_file(kept + "/videoshop.journal"), log);
  EXPECT_EQ(read_file(kept + "/video.dat"), spoilt);
  EXPECT_EQ(file_length(journal), 0);
  const auto now = read_file(video);
  EXPECT_EQ(std::string(now.begin() + V_CATEGORY, now.begin() + V_CATEGORY + 7), "Western");
  EXPECT_EQ(check().status, 0);
  { open_file_set f; }
}

// A last change cut short (or spoilt since) is dropped by the next start;
// check says so rather than calling the journal nothing.
TEST_F(SampleShop, CheckSaysTheJournalsLastChangeIsNotWhole) {
  const std::string journal = dir.path() + "/videoshop.journal";
  std::vector<u8> log = log_for(dir.path(), {NEW_CATEGORY[0], NEW_CATEGORY[0]});
  log[log.size() - 40] ^= 0x01;  // in the second change's bytes
  write_file(journal, log);
  const run_result r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("videoshop.journal: its last change is not whole"), std::string::npos) << r.out;
}

// removed.dat is read by the reports, so check reads it too: an entry that
// fails its check, or a file in its place that cannot be read, is a fault
// named in one line; an entry cut short at the end, or the last one torn
// by a power cut (an append the program did not finish, its removal never
// made), is not.
TEST_F(SampleShop, CheckReportsADamagedRemovedCustomersBook) {
  const std::string book = dir.path() + "/removed.dat";
  const std::vector<u8> sound = file_bytes(book);
  ASSERT_EQ(sound.size(), static_cast<std::size_t>(RL_ENTRY_LEN)) << "CAROL's removal";
  struct book_case {
    const char* what;
    std::function<void()> apply;
    std::string says;  // "" : clean
  };
  const std::vector<book_case> cases = {
      {"a byte of the record spoilt in the first of two entries",
       [&] {
         std::vector<u8> b = sound;
         b.insert(b.end(), sound.begin(), sound.end());
         b[RL_RECORD + 3] ^= 0x40;
         write_file(book, b);
       },
       "removed.dat: 1 entry damaged, skipped"},
      {"the last entry torn across a sector edge, its second sector lost to a power cut",
       [&] {
         std::vector<u8> b;
         for (int i = 0; i < 4; ++i) b.insert(b.end(), sound.begin(), sound.end());
         ASSERT_GT(b.size(), 512u);
         std::fill(b.begin() + 512, b.end(), u8{0});
         write_file(book, b);
       },
       ""},
      {"the magic spoilt in the second of three entries",
       [&] {
         std::vector<u8> b = sound;
         b.insert(b.end(), sound.begin(), sound.end());
         b.insert(b.end(), sound.begin(), sound.end());
         b[RL_ENTRY_LEN] = 'X';
         write_file(book, b);
       },
       "removed.dat: 1 entry damaged, skipped"},
      {"a directory in its place",
       [&] {
         std::remove(book.c_str());
         ::mkdir(book.c_str(), 0777);
       },
       "removed.dat"},
      {"an entry cut short at the end",
       [&] {
         std::vector<u8> b = sound;
         b.insert(b.end(), sound.begin(), sound.begin() + 50);
         write_file(book, b);
       },
       ""},
      {"missing", [&] { std::remove(book.c_str()); }, ""},
  };
  for (const book_case& c : cases) {
    SCOPED_TRACE(c.what);
    ::rmdir(book.c_str());
    write_file(book, sound);
    c.apply();
    const run_result r = check();
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out.find("removed.dat"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::size_t at = r.out.find(c.says);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::size_t from = at == 0 ? 0 : r.out.rfind('\n', at) + 1;
    EXPECT_EQ(r.out.compare(from, 11, "removed.dat"), 0) << "a line of its own, naming the file: " << r.out;
    EXPECT_NE(r.out.find("\n1 fault\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("more faults"), std::string::npos) << r.out;
  }
  ::rmdir(book.c_str());
  write_file(book, sound);
}

// A log older than a repair: repair made its changes and wrote new files;
// the same log brought back belongs to them no more.
TEST_F(SampleShop, ALogOlderThanARepairIsRefusedByTheProgramAndCheck) {
  const std::string journal = dir.path() + "/videoshop.journal";
  const std::vector<u8> committed = log_for(dir.path(), NEW_CATEGORY);
  write_file(journal, committed);
  patch_i32(dir.path() + "/misc.dat", VIDEO_HEADER + 8, NIL);  // video.dat's last record lost: repair rewrites
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(file_length(journal), 0);
  write_file(journal, committed);
  const run_result c = check();
  EXPECT_EQ(c.status, 1) << c.out << c.err;
  EXPECT_NE(c.out.find("videoshop.journal: not fitting these files"), std::string::npos) << c.out;
  const auto repaired = shop_bytes(dir.path());
  const std::string said = fatal_of([] { open_file_set f; });
  EXPECT_NE(said.find("do not fit these files"), std::string::npos) << said;
  EXPECT_NE(said.find("videoshop-admin repair"), std::string::npos) << said;
  EXPECT_EQ(shop_bytes(dir.path()), repaired);
}

// A repair killed part-way leaves its new files as DIR/.NAME.repair: the
// next repair removes them and says so, whether or not it then finds
// anything to mend.
TEST_F(SampleShop, TemporaryFilesOfAStoppedRepairAreRemovedByTheNext) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a damaged shop" : "a clean shop");
    if (damaged) patch_i32(dir.path() + "/misc.dat", VIDEO_HEADER, NIL);
    for (const char* name : {".video.dat.repair", ".misc.dat.repair"}) write_file(dir.path() + "/" + name, {1, 2, 3});
    const run_result r = run(repair_command, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("removed 2 temporary files left by a repair that was stopped part-way"), std::string::npos)
        << r.out;
    for (const char* name : {".video.dat.repair", ".misc.dat.repair"})
      EXPECT_EQ(file_length(dir.path() + "/" + name), -1) << name;
    EXPECT_EQ(check().status, 0);
  }
}

using SampleShopDeathTest = SampleShop;

// A backup that fills the disk part-way is not passed off as one: the
// message says which files it holds, and nothing in the shop changes.
TEST_F(SampleShopDeathTest, ABackupCutShortSaysWhatItHolds) {
  patch_i32(dir.path() + "/misc.dat", VIDEO_HEADER, NIL);
  const auto before = shop_bytes(dir.path());
  ASSERT_LT(file_length(dir.path() + "/transaction.dat"), 300);
  ASSERT_GT(file_length(dir.path() + "/customer.dat"), 300);
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = 300;  // the first file fits, the second does not
        setrlimit(RLIMIT_FSIZE, &lim);
        const run_result r = run(repair_command, {dir.path()});
        std::fputs(r.err.c_str(), stderr);
        std::exit(r.status);
      },
      testing::ExitedWithCode(2),
      "cannot write the backup in .*videoshop-backup-[0-9-]*: File too large; nothing was changed; "
      ".*videoshop-backup-[0-9-]* holds only transaction.dat \\(copies of the files as they are\\), not a whole "
      "backup; remove it");
  EXPECT_TRUE(shop_bytes(dir.path()) == before);
}

// Without misc.dat, or without an index, beside records: repair makes the
// missing file and rebuilds it from the others; every live record comes
// back and the result checks clean.
TEST_F(SampleShop, AMissingControlFileOrIndexIsMadeAgainByRepair) {
  const auto pristine = shop_bytes(dir.path());
  for (const char* name : {"misc.dat", "video.idx", "customer.idx"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.path() + "/" + name;
    ASSERT_EQ(unlink(path.c_str()), 0);
    const run_result c = check();
    EXPECT_EQ(c.status, 2);
    EXPECT_NE(c.err.find(path + " does not exist; videoshop-admin repair makes it again"), std::string::npos) << c.err;
    const run_result r = run(repair_command, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(path + " was missing: made empty"), std::string::npos) << r.out;
    EXPECT_EQ(check().status, 0) << check().out;
    {
      open_file_set reopened;
      const findable_result f = find_every_live_record();
      EXPECT_TRUE(f.missing.empty());
      EXPECT_GE(f.videos, 37);
      EXPECT_GE(f.customers, 2);
    }
    for (const auto& backup : backups(dir.path())) ASSERT_EQ(std::system(("rm -rf '" + backup + "'").c_str()), 0);
    restore_shop(dir.path(), pristine);
  }
}

// A FIFO or a directory in place of any of the six files or the journal,
// and a link leading out of the directory: every command refuses it with
// its name, at once (a child that waited on a FIFO would be stopped by its
// alarm and fail the test), and nothing outside the directory changes.
TEST_F(SampleShopDeathTest, WhatIsNotARegularFileIsRefusedByEveryCommand) {
  const std::string outside = dir.path() + "-outside";
  write_file(outside, {'k', 'e', 'e', 'p'});
  using command_fn = int (*)(const std::vector<std::string>&, std::ostream&, std::ostream&);
  const std::pair<const char*, command_fn> commands[] = {
      {"check", check_command}, {"repair", repair_command}, {"export", export_command}};
  struct stand_in {
    const char* what;
    const char* text;
    int (*make)(const char*, const std::string&);
  };
  const stand_in stand_ins[] = {
      {"a FIFO", "is a FIFO, not a regular file", [](const char* p, const std::string&) { return mkfifo(p, 0600); }},
      {"a directory", "is a directory, not a regular file",
       [](const char* p, const std::string&) { return mkdir(p, 0700); }},
      {"a link out", "is a symbolic link", [](const char* p, const std::string& o) { return symlink(o.c_str(), p); }},
  };
  for (const char* name :
       {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx", "misc.dat", "videoshop.journal"}) {
    const std::string path = dir.path() + "/" + name;
    const std::string kept = path + ".kept";
    if (access(path.c_str(), F_OK) == 0) {
      ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0);
    }
    for (const stand_in& s : stand_ins) {
      ASSERT_EQ(s.make(path.c_str(), outside), 0) << name;
      for (const auto& [command_name, command] : commands)
        EXPECT_EXIT(
            {
              alarm(10);
              std::vector<std::string> args = {dir.path()};
              if (command == export_command) args.push_back("videos");
              const run_result r = run(command, args);
              std::fputs(r.err.c_str(), stderr);
              std::exit(r.status);
            },
            testing::ExitedWithCode(2), path + " " + s.text)
            << command_name << " with " << s.what << " as " << name;
      ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
    }
    if (access(kept.c_str(), F_OK) == 0) {
      ASSERT_EQ(rename(kept.c_str(), path.c_str()), 0);
    }
  }
  EXPECT_EQ(read_file(outside), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  unlink(outside.c_str());
  EXPECT_TRUE(backups(dir.path()).empty());
}

// A directory in an index's place: every command names it and says what
// to do (repair does not move what the user may want); once it is moved
// away, repair makes the index again from its data file.
TEST_F(SampleShop, ADirectoryInAnIndexsPlaceIsNamedWithWhatToDo) {
  const std::string idx = dir.path() + "/customer.idx";
  ASSERT_EQ(rename(idx.c_str(), (idx + ".kept").c_str()), 0);
  ASSERT_EQ(mkdir(idx.c_str(), 0700), 0);
  for (const auto command : {check_command, repair_command}) {
    const run_result r = run(command, {dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(idx + " is a directory, not a regular file; move it out of the way: videoshop-admin repair "
                               "then makes the index again from customer.dat\n"),
              std::string::npos)
        << r.err;
  }
  ASSERT_EQ(rmdir(idx.c_str()), 0);
  const run_result r = run(repair_command, {dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(check().status, 0) << check().out;
}

// A mistyped directory, or the wrong one, is named as no shop by every
// command that reads a shop, and by repair, which would otherwise make a
// new empty shop there (that a sync under a real shop's name would then
// empty in the database): nothing is made, and repair is not advised.
// import makes a shop where there is none, as its help says.
TEST_F(AdminTest, ADirectoryWithNoShopIsNamedAsSuchByEveryCommand) {
  close_files();
  const std::string empty = dir.path() + "/empty", missing = dir.path() + "/missing";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  struct command_case {
    const char* name;
    command_fn command;
    std::vector<std::string> before, after;  // the words around DIR
  };
  const std::string archive = dir.path() + "/backup.tar";
  const command_case cases[] = {
      {"check", check_command, {}, {}},
      {"repair", repair_command, {}, {}},
      {"export", export_command, {}, {"videos"}},
      {"report", report_command, {}, {"out"}},
      {"search", search_command, {}, {"alien"}},
      {"backup", backup_command, {}, {"-o", archive}},
      {"sync", sync_command, {}, {"dbname=nowhere"}},
  };
  for (const auto& [where, said] : {std::pair{empty, empty + ": it holds none of the shop's files"},
                                    std::pair{missing, missing + ": there is no such directory"}}) {
    for (const command_case& c : cases) {
      std::vector<std::string> args = c.before;
      args.push_back(where);
      args.insert(args.end(), c.after.begin(), c.after.end());
      const run_result r = run(c.command, args);
      EXPECT_EQ(r.status, 2) << c.name << " " << where;
      EXPECT_EQ(r.err, std::string("videoshop-admin ") + c.name + ": no shop in " + said + "\n") << c.name;
    }
  }
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);
  DIR* d = opendir(empty.c_str());
  int entries = 0;
  while (readdir(d) != nullptr) ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2) << "something was made in the empty directory";
  EXPECT_EQ(access(archive.c_str(), F_OK), -1);

  // A directory holding some of the files keeps naming the one missing.
  write_file(empty + "/video.dat", {});
  const run_result some = run(check_command, {empty});
  EXPECT_EQ(some.status, 2);
  EXPECT_NE(some.err.find(" does not exist; videoshop-admin repair makes it again\n"), std::string::npos) << some.err;

  // import makes the shop it was told to fill.
  const std::string csv = dir.path() + "/videos.csv";
  const std::string text = "title\nAlien\n";
  write_file(csv, {text.begin(), text.end()});
  const run_result made = run(import_command, {missing, "videos", csv});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "imported 1 video into " + missing + "\n");
  EXPECT_EQ(run(check_command, {missing}).status, 0);
}

TEST_F(AdminTest, UsageErrorsAndHelp) {
  close_files();
  struct usage_case {
    int (*command)(const std::vector<std::string>&, std::ostream&, std::ostream&);
    std::vector<std::string> args;
    int status;
  };
  const std::vector<usage_case> cases = {
      {check_command, {"--bogus"}, 2},
      {check_command, {"a", "b"}, 2},
      {check_command, {"--help"}, 0},
      {repair_command, {"--help"}, 0},
      {export_command, {"--format", "xml"}, 2},
      {export_command, {"--format"}, 2},
      {export_command, {dir.path(), "--format=csv", "all"}, 2},  // csv of all needs -o DIR
      {export_command, {"--help"}, 0},
      {report_command, {dir.path()}, 2},  // which report?
      {report_command, {dir.path(), "sales"}, 2},
      {report_command, {"--help"}, 0},
      {check_command, {dir.path() + "/nowhere"}, 2},
  };
  for (const auto& c : cases) {
    const run_result r = run(c.command, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind("usage: videoshop-admin", 0), 0u);
    } else {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

// Accented names in code page 437 (0x82 e acute, 0xA1 i acute), an amount
// of 2.5 and a date of 26.11.42, with a comma and quotes to escape.
struct ExportTest : AdminTest {
  void SetUp() override {
    AdminTest::SetUp();
    add_video({"Caf\x82 Noir", "Drama, old", 3, 2, 2.5, packed_date(26, 11, 42)});
    add_video({"Alien", "SF", 1, 0, 10.0, packed_date(1, 2, 80)});
    const recpos jose = add_customer({"JOS\x90",
                                      "Jos\x82 Garc\xa1"
                                      "a",
                                      "1 \"Rue\" Haute", "Paris", ""});
    add_transaction(jose, "Caf\x82 Noir", 'L', packed_date(26, 11, 42));
    add_transaction(jose, "Alien", 'R', packed_date(27, 11, 42));
    close_files();
  }
  run_result export_as(const std::string& format, const std::string& what) {
    return run(export_command, {dir.path(), "--format", format, what});
  }
};

TEST_F(ExportTest, CsvLines) {
  EXPECT_EQ(export_as("csv", "videos").out,
            "title,category,copies,in_stock,rental_charge,release_date\r\n"
            "Alien,SF,1,0,10.00,1980-02-01\r\n"
            "Café Noir,\"Drama, old\",3,2,2.50,1942-11-26\r\n");
  EXPECT_EQ(export_as("csv", "customers").out,
            "account_name,full_name,address1,address2,address3\r\n"
            "JOSÉ,José García,\"1 \"\"Rue\"\" Haute\",Paris,\r\n");
  EXPECT_EQ(export_as("csv", "transactions").out,
            "account_name,film_title,type,date,removed_customer,customer_record\r\n"
            "JOSÉ,Café Noir,L,1942-11-26,false,\r\n"
            "JOSÉ,Alien,R,1942-11-27,false,\r\n");
}

TEST_F(ExportTest, JsonLines) {
  const run_result r = export_as("json", "all");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"record\":\"video\",\"title\":\"Alien\",\"category\":\"SF\",\"copies\":1,\"in_stock\":0,"
            "\"rental_charge\":10.00,\"release_date\":\"1980-02-01\"}\n"
            "{\"record\":\"video\",\"title\":\"Café Noir\",\"category\":\"Drama, old\",\"copies\":3,\"in_stock\":2,"
            "\"rental_charge\":2.50,\"release_date\":\"1942-11-26\"}\n"
            "{\"record\":\"customer\",\"account_name\":\"JOSÉ\",\"full_name\":\"José García\","
            "\"address1\":\"1 \\\"Rue\\\" Haute\",\"address2\":\"Paris\",\"address3\":\"\"}\n"
            "{\"record\":\"transaction\",\"account_name\":\"JOSÉ\",\"film_title\":\"Café Noir\",\"type\":\"L\","
            "\"date\":\"1942-11-26\",\"removed_customer\":false,\"customer_record\":null}\n"
            "{\"record\":\"transaction\",\"account_name\":\"JOSÉ\",\"film_title\":\"Alien\",\"type\":\"R\","
            "\"date\":\"1942-11-27\",\"removed_customer\":false,\"customer_record\":null}\n");
}

TEST_F(ExportTest, ToFilesWithMinusO) {
  const std::string out_dir = dir.path() + "/csv";
  const run_result r = run(export_command, {dir.path(), "--format", "csv", "all", "-o", out_dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_bytes(out_dir + "/videos.csv").size(), export_as("csv", "videos").out.size());
  EXPECT_EQ(file_bytes(out_dir + "/transactions.csv").size(), export_as("csv", "transactions").out.size());
  const std::string json = dir.path() + "/shop.json";
  EXPECT_EQ(run(export_command, {dir.path(), "-o", json}).status, 0);
  const auto bytes = file_bytes(json);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), export_as("json", "all").out);
}

// An export never writes over the shop it reads: the files by name, by
// a link or another name of the same file, as -o FILE, as -o DIR of CSV
// files and as the SQLite database.
TEST_F(ExportTest, NeverOverTheShopsOwnFiles) {
  write_file("videoshop.journal", {});
  write_file("removed.dat", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink((dir.path() + "/customer.dat").c_str(), (dir.path() + "/link.csv").c_str()), 0);
  ASSERT_EQ(link((dir.path() + "/misc.dat").c_str(), (dir.path() + "/other-name").c_str()), 0);
  ASSERT_EQ(mkdir((dir.path() + "/csv").c_str(), 0777), 0);
  ASSERT_EQ(symlink((dir.path() + "/transaction.dat").c_str(), (dir.path() + "/csv/videos.csv").c_str()), 0);
  struct target_case {
    std::vector<std::string> args;
    const char* names;
  };
  const std::vector<target_case> cases = {
      {{"-o", dir.path() + "/video.dat"}, "video.dat"},
      {{"--format", "csv", "videos", "-o", dir.path() + "/video.idx"}, "video.idx"},
      {{"--format", "csv", "customers", "-o", dir.path() + "/link.csv"}, "customer.dat"},
      {{"customers", "-o", dir.path() + "/other-name"}, "misc.dat"},
      {{"-o", dir.path() + "/videoshop.journal"}, "videoshop.journal"},
      {{"-o", dir.path() + "/removed.dat"}, "removed.dat"},
      {{"--format", "csv", "all", "-o", dir.path() + "/csv"}, "transaction.dat"},
      {{"--format", "sqlite", dir.path() + "/customer.idx"}, "customer.idx"},
      {{"--format", "sqlite", "-o", dir.path() + "/video.dat"}, "video.dat"},
  };
  const auto before = shop_bytes(dir.path());
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), dir.path());
    const run_result r = run(export_command, args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_NE(r.err.find(std::string("is the shop's ") + c.names + ": write the export elsewhere"), std::string::npos)
        << r.err;
    EXPECT_TRUE(shop_bytes(dir.path()) == before) << c.args.back();
  }
  EXPECT_EQ(file_length("videoshop.journal"), 0);
  EXPECT_EQ(read_file("removed.dat"), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
}

// -o replaces a file only with the whole export: an old file is there
// until the new one is complete, nothing is left beside it, and a link
// leads to the file it names.
TEST_F(ExportTest, MinusOReplacesTheFileWhole) {
  write_file("old.json", std::vector<unsigned char>(100000, 'x'));
  ASSERT_EQ(symlink("old.json", (dir.path() + "/via-link.json").c_str()), 0);
  EXPECT_EQ(run(export_command, {dir.path(), "videos", "-o", dir.path() + "/via-link.json"}).status, 0);
  const auto bytes = file_bytes(dir.path() + "/old.json");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), export_as("json", "videos").out);
  struct stat st {};
  ASSERT_EQ(lstat((dir.path() + "/via-link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(run(export_command, {dir.path(), "-o", "/dev/null"}).status, 0);
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find("partial"), std::string::npos) << e->d_name;
  closedir(d);
}

TEST_F(AdminTest, ReportOutListsTitlesWhoseLastLoanHasNoLaterReturn) {
  const recpos smith = add_customer({"SMITH", "John Smith", "1 High Street"});
  add_customer({"JONES", "Ann Jones"});
  add_transaction(smith, "Alien", 'L', packed_date(1, 2, 88));   // out
  add_transaction(smith, "Brazil", 'L', packed_date(2, 2, 88));  // out, then back
  add_transaction(smith, "Brazil", 'R', packed_date(5, 2, 88));
  add_transaction(smith, "Cobra", 'L', packed_date(3, 2, 88));  // two loans: the later counts
  add_transaction(smith, "cobra", 'l', packed_date(10, 2, 88));
  add_transaction(smith, "Dune", 'X', packed_date(4, 2, 88));  // other types do not count
  close_files();
  const run_result r = run(report_command, {dir.path(), "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Account              Film Title           Out since\n"
            "-------------------- -------------------- ---------\n"
            "SMITH                Alien                01.02.88\n"
            "SMITH                cobra                10.02.88\n"
            "2 titles out\n"
            "\n"
            "Rows of another type than L or R, in no title out above:\n"
            "Account              Film Title           Date      Type Note\n"
            "-------------------- -------------------- --------- ---- -------------\n"
            "SMITH                Dune                 04.02.88  X\n"
            "1 row of another type than L or R\n");
  const run_result customers = run(report_command, {dir.path(), "customers"});
  EXPECT_EQ(customers.out,
            "Account              Name                 Address              Transactions\n"
            "-------------------- -------------------- -------------------- ------------\n"
            "JONES                Ann Jones                                            0\n"
            "SMITH                John Smith           1 High Street                   6\n"
            "2 customers\n");
}

// Characters of UTF-8 text: the bytes that start one.
std::size_t utf8_length(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST_F(ExportTest, ReportVideosFitsEightyColumns) {
  const run_result r = run(report_command, {dir.path(), "videos"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Title                Category             Copies In stock   Out  Charge Released\n"
            "-------------------- -------------------- ------ -------- ----- ------- --------\n"
            "Alien                SF                        1        0   0 !   10.00 01.02.80\n"
            "Café Noir            Drama, old                3        2   1      2.50 26.11.42\n"
            "2 videos\n"
            "Out: the copies the transactions have out (loans not returned)\n"
            "!: 1 title whose Copies less In stock is not Out\n");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(utf8_length(line), 80u) << line;
}

// Stored text goes straight from its bytes to the output, converted and
// escaped in one pass: every byte must come out as converting to UTF-8
// and then escaping the UTF-8 would make it, in each form.
TEST(StoredText, EveryByteComesOutAsConvertedThenEscaped) {
  auto utf8_of = [](u8 b) {
    std::string s;
    append_utf8(s, b < 0x80 ? char32_t{b} : CP437[b]);  // below 0x80 taken as ASCII
    return s;
  };
  auto json_of = [&](u8 b) -> std::string {
    if (b == '"' || b == '\\') return std::string("\\") + static_cast<char>(b);
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", b);
    return b < 0x20 ? std::string(hex) : utf8_of(b);
  };
  // Each byte among plain letters, at each place of the blocks of eight
  // the writers look at together.
  for (int i = 0; i < 256; ++i) {
    for (std::size_t at = 0; at < 17; ++at) {
      const auto b = static_cast<u8>(i);
      std::array<u8, 17> stored;
      std::fill(stored.begin(), stored.end(), 'x');
      stored[at] = b;
      const std::string before(at, 'x'), after(16 - at, 'x');
      char out[17 * MAX_JSON_PER_BYTE];
      EXPECT_EQ(std::string(out, put_utf8(stored, out)), before + utf8_of(b) + after) << i << " at " << at;
      EXPECT_EQ(cp437_to_utf8(stored), before + utf8_of(b) + after) << i << " at " << at;
      EXPECT_EQ(std::string(out, put_json_text(stored, out)), before + json_of(b) + after) << i << " at " << at;
    }
  }
  // A row of stored fields against the same text given as UTF-8, in every
  // form: each 20-byte field holds 20 of the 256 bytes, then blanks and
  // NULs to be dropped.
  for (const table_format f : {table_format::text, table_format::csv, table_format::json}) {
    std::ostringstream from_stored, from_utf8;
    {
      text_out a(from_stored), b(from_utf8);
      const std::vector<column> cols = {{"A", "a", 20}, {"B", "b", 20, true}};
      table_writer wa(a, f, "r", cols), wb(b, f, "r", cols);
      for (int first = 0; first < 256; first += 20) {
        std::array<u8, 20> one{}, two{};
        for (int k = 0; k < 20; ++k) one[static_cast<std::size_t>(k)] = static_cast<u8>((first + k) % 256);
        std::fill(two.begin(), two.end(), ' ');
        std::copy_n(one.begin(), 10, two.begin());
        two[12] = 0;
        wa.row().stored(one).stored(two).end();
        wb.row({text_cell(field_text(one)), text_cell(field_text(two))});
      }
    }
    EXPECT_EQ(from_stored.str(), from_utf8.str()) << static_cast<int>(f);
  }
}

// A whole field is written as its text without the trailing blanks and
// NULs: each byte at each place of fields of every length the writers
// take eight bytes at a time, followed by blanks, NULs or more text.
TEST(StoredText, AWholeFieldComesOutAsItsTrimmedText) {
  const std::array<u8, 12> odd = {'"', '\\', 0x00, 0x01, 0x1F, ' ', 0x7F, 0x80, 0x82, 0xFF, 'A', 'z'};
  for (std::size_t len = 1; len <= 40; ++len)
    for (const u8 b : odd)
      for (std::size_t at = 0; at < len; ++at)
        for (const std::size_t end : {at + 1, len})
          for (const u8 tail : {u8{' '}, u8{0}, u8{'q'}}) {
            std::vector<u8> field(len, tail);
            std::fill(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(end), 'x');
            field[at] = b;
            const std::span<const u8> trimmed = trimmed_field(field);
            char want[40 * MAX_JSON_PER_BYTE], got[40 * MAX_JSON_PER_BYTE];
            EXPECT_EQ(std::string(got, put_json_field(field, got)), std::string(want, put_json_text(trimmed, want)))
                << len << " " << int{b} << " at " << at << " to " << end;
            EXPECT_EQ(std::string(got, put_utf8_field(field, got)), std::string(want, put_utf8(trimmed, want)))
                << len << " " << int{b} << " at " << at << " to " << end;
          }
}

// Values written in place (dates remembered by their bits, cells made
// ready once for many rows) come out as the same values given as cells,
// in every form: every stored date twice over, in two orders, so that
// dates sharing a remembered place follow one another.
TEST(TableOut, ValuesWrittenInPlaceComeOutAsTheirCells) {
  const std::vector<cell> repeated = {text_cell("Am\xc3\xa9lie \"q\", x"), null_cell("(record 116)"), flag_cell(true),
                                      number_cell(-116), amount_cell(2.675)};
  for (const table_format f : {table_format::text, table_format::csv, table_format::json}) {
    std::ostringstream in_place, as_cells;
    {
      text_out a(in_place), b(as_cells);
      const std::vector<column> cols = {{"D", "d", 9}, {"E", "e", 9}, {"R", "r", 14, true}};
      table_writer wa(a, f, "r", cols), wb(b, f, "r", cols);
      std::vector<ready_cell> ready;
      for (const cell& c : repeated) ready.push_back(wa.ready(c));
      for (int k = 0; k < 2 * 65536; ++k) {
        const auto packed = static_cast<std::uint16_t>(k < 65536 ? static_cast<std::uint32_t>(k)
                                                                 : static_cast<std::uint32_t>(k) * 40503u % 65536u);
        const std::size_t r = static_cast<std::size_t>(k) % repeated.size();
        wa.row().date(packed, 2026).date(packed, 1999).value(ready[r]).end();
        wb.row({date_cell(packed, 2026), date_cell(packed, 1999), repeated[r]});
      }
    }
    EXPECT_EQ(in_place.str(), as_cells.str()) << static_cast<int>(f);
  }
}

// A row longer than the output's buffer is written whole.
TEST(TableOut, ARowLongerThanTheBufferIsWrittenWhole) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big += i % 7 == 0 ? "\"\x01" : "ab";
  std::ostringstream os;
  {
    text_out out(os);
    table_writer w(out, table_format::json, "r", {{"", "a", 0}, {"", "b", 0}});
    w.row({number_cell(1), text_cell("x")});
    w.row({text_cell(big), number_cell(2)});
    w.row().amount(2.5).value(text_cell(big)).end();
  }
  EXPECT_EQ(os.str(), "{\"record\":\"r\",\"a\":1,\"b\":\"x\"}\n{\"record\":\"r\",\"a\":" + json_string(big) +
                          ",\"b\":2}\n{\"record\":\"r\",\"a\":2.50,\"b\":" + json_string(big) + "}\n");
}

TEST(Progress, PercentBarAndRate) {
  EXPECT_EQ(progress_line("exporting", "video.idx", 450000, 1000000, 0.5),
            "exporting video.idx  45% [#########           ] 900.0k/s");
  EXPECT_EQ(progress_line("checking", "video.dat", 3000000, 2000000, 1.5),
            "checking video.dat 100% [####################] 1.3M/s")
      << "done beyond the total counts as all";
  EXPECT_EQ(progress_line("reading", "customer.idx", 0, 0, 0), "reading customer.idx 100% [####################] 0/s");
}

}  // namespace
