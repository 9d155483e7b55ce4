#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "shell/arguments.h"
#include "screens/shop_files.h"
#include "shell/startup.h"
#include "storage/messages.h"
#include "storage/file_set.h"
#include "storage/log/log_reader.h"
#include "tests/support/fatal_of.h"
#include "tests/support/fault_io.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const char* const data_files[] = {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx"};

// Two whole records or nodes of the i-th file, every byte `fill`.
std::vector<unsigned char> whole_units(std::size_t i, unsigned char fill) {
  constexpr std::size_t unit[] = {44, 116, 512, 60, 512};
  return std::vector<unsigned char>(2 * unit[i], fill);
}

struct StartupTest : testing::Test {
  temp_dir dir;
  mode_t old_mask = umask(022);
  ~StartupTest() override { umask(old_mask); }
};

TEST_F(StartupTest, FirstRunCreatesSixFilesAndANilControlFile) {
  const auto fs = open_files();
  for (const char* name : data_files) {
    EXPECT_EQ(file_length(name), 0) << name;
    struct stat st {};
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name << ": data files are not executable";
  }
  fs->checkpoint();  // the first control file waits in the journal until then
  EXPECT_EQ(read_file("misc.dat"), std::vector<unsigned char>(44, 0xFF));
  EXPECT_GE(fs->fd(MISC_DAT), 0);
  EXPECT_GE(fs->fd(VIDEO_IDX), 0);
}

TEST_F(StartupTest, SecondRunLeavesEveryFileAsItIs) {
  for (std::size_t i = 0; i < 5; ++i) write_file(data_files[i], whole_units(i, 7));
  // Every head 0: they name the first record of each data file.
  write_file("misc.dat", std::vector<unsigned char>(44, 0));
  const auto fs = open_files();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(read_file(data_files[i]), whole_units(i, 7));
  EXPECT_EQ(read_file("misc.dat"), std::vector<unsigned char>(44, 0));
}

std::vector<std::vector<unsigned char>> files_here() {
  std::vector<std::vector<unsigned char>> out;
  for (const char* name : {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx", "misc.dat"})
    out.push_back(file_length(name) < 0 ? std::vector<unsigned char>{'-'} : read_file(name));
  return out;
}

// A control file made afresh beside records would leave every one of them
// on no list: misc.dat missing, or with heads that name none of a data
// file's records, is refused before anything is made or written, naming
// repair.  Beside data files that hold no records a new one is made, as
// for a new shop.
TEST_F(StartupTest, AControlFileThatWouldOrphanRecordsIsRefused) {
  for (std::size_t i = 0; i < 5; ++i) write_file(data_files[i], whole_units(i, 9));
  const auto missing = files_here();
  EXPECT_EQ(fatal_of(open_files),
            "videoshop: misc.dat is missing while transaction.dat holds records; a new one would leave them on no "
            "list: rebuild it with videoshop-admin repair, or restore the six files from a backup\n");
  EXPECT_EQ(files_here(), missing) << "nothing made or written";

  std::vector<unsigned char> video_heads_nil(44, 0);
  std::fill(video_heads_nil.begin() + VIDEO_HEADER, video_heads_nil.begin() + VIDEO_HEADER + 12, 0xFF);
  std::vector<unsigned char> video_heads_outside(44, 0);
  for (int field : {1, 5, 9}) video_heads_outside[VIDEO_HEADER + field] = 0x10;  // 4096, past the end of video.dat
  struct blank {
    const char* what;
    std::vector<unsigned char> misc;
    const char* file;
  };
  const blank cases[] = {
      {"every head NIL", std::vector<unsigned char>(44, 0xFF), "transaction.dat"},
      {"the videos' heads NIL", video_heads_nil, "video.dat"},
      {"the videos' first outside the file", video_heads_outside, "video.dat"},
  };
  for (const blank& c : cases) {
    write_file("misc.dat", c.misc);
    const auto before = files_here();
    EXPECT_EQ(fatal_of(open_files), std::string("videoshop: misc.dat names none of the records ") + c.file +
                                        " holds (its heads are NIL or lie outside it); a new chain would be started "
                                        "over them: rebuild it with videoshop-admin repair, or restore the six files "
                                        "from a backup\n")
        << c.what;
    EXPECT_EQ(files_here(), before) << c.what;
  }

  for (const char* name : data_files) write_file(name, {});
  ASSERT_EQ(unlink("misc.dat"), 0);
  { const auto fs = open_files(); }
  EXPECT_EQ(read_file("misc.dat"), std::vector<unsigned char>(44, 0xFF)) << "beside empty files: a new shop";
}

// Without its index, a data file's records could be stored a second time
// under the same key: a missing or empty index beside records is refused,
// and nothing is made (beside a journal, once its changes are made).
TEST_F(StartupTest, AMissingOrEmptyIndexBesideRecordsIsRefused) {
  write_file("misc.dat", std::vector<unsigned char>(44, 0xFF));
  for (const auto& [data, index] : {std::pair{"video.dat", "video.idx"}, std::pair{"customer.dat", "customer.idx"}}) {
    write_file(data, std::vector<unsigned char>(2 * 116 * 60, 3));
    for (const bool empty : {false, true}) {
      if (empty) write_file(index, {});
      const auto before = files_here();
      EXPECT_EQ(fatal_of(open_files), std::string("videoshop: ") + index + " is missing or empty while " + data +
                                          " holds records; a title or account could be added a second time: rebuild "
                                          "it with videoshop-admin repair, or restore the six files from a backup\n")
          << index << (empty ? " empty" : " missing");
      EXPECT_EQ(files_here(), before);
    }
    ASSERT_EQ(unlink(data), 0);
    ASSERT_EQ(unlink(index), 0);
  }
  // Beside a journal the index is looked at once its changes are made
  // (here none: a log whose header never reached the disk).
  write_file("video.dat", std::vector<unsigned char>(2 * 60, 3));
  write_file("video.idx", {});
  write_file(JOURNAL_NAME, std::vector<unsigned char>(16, 0));
  EXPECT_NE(fatal_of(open_files).find("video.idx is missing or empty while video.dat holds records"),
            std::string::npos);
}

// A directory in an index's place beside records is said for what it is:
// sending the user to repair, which refuses it too, helped no one.
TEST_F(StartupTest, ADirectoryInAnIndexsPlaceIsNamedForWhatItIs) {
  std::vector<unsigned char> misc(44, 0xFF);
  std::fill_n(misc.begin() + 28, 12, 0);  // video.dat's heads: its first record
  write_file("misc.dat", misc);
  write_file("video.dat", std::vector<unsigned char>(2 * 60, 3));
  ASSERT_EQ(mkdir("video.idx", 0700), 0);
  EXPECT_EQ(fatal_of(open_files),
            "videoshop: video.idx is a directory, not a regular file; move it out of the way: videoshop-admin repair "
            "then makes the index again from video.dat\n");
  ASSERT_EQ(rmdir("video.idx"), 0);
}

// A misc.dat of another size beside data files that hold nothing is not
// one this program wrote, and the message says so rather than that the
// data files hold records.
TEST_F(StartupTest, AForeignControlFileInAnEmptyDirectoryIsRefusedForWhatItIs) {
  write_file("misc.dat", std::vector<unsigned char>(1221, 'x'));
  EXPECT_EQ(fatal_of(open_files),
            "videoshop: misc.dat is 1221 bytes long, not 44, and no data file holds records: it is not a control "
            "file this program wrote; move it out of the directory to start a new shop here\n");
  EXPECT_EQ(file_length("misc.dat"), 1221);
}

// A FIFO, a link out of the directory or a dangling one in place of any
// of the six files or the journal is refused by name at start-up, without
// waiting (an alarm ends a start that hangs), and nothing outside the
// directory is made or changed.  A directory in place of a data file
// cannot be created: the fixed line (see below); in place of the journal
// it is refused by name.
TEST_F(StartupTest, WhatIsNotARegularFileIsRefusedByName) {
  const std::string outside = dir.path() + "-precious.txt";
  const std::string made_by_a_link = dir.path() + "-made-by-a-link";
  write_file(outside, {'k', 'e', 'e', 'p'});
  struct stand_in {
    const char* what;
    std::string text;
    std::string target;  // of a link; "" for a FIFO
  };
  const std::string link_text = "is a symbolic link; the shop's files must be regular files in its own directory";
  const stand_in stand_ins[] = {
      {"a FIFO", "is a FIFO, not a regular file", ""},
      {"a link out", link_text, outside},
      {"a dangling link", link_text, made_by_a_link},
  };
  for (const char* name :
       {"transaction.dat", "customer.dat", "customer.idx", "video.dat", "video.idx", "misc.dat", "videoshop.journal"}) {
    for (const stand_in& s : stand_ins) {
      for (const char* n : data_files) unlink(n);
      unlink("misc.dat");
      ASSERT_EQ(s.target.empty() ? mkfifo(name, 0600) : symlink(s.target.c_str(), name), 0) << name;
      alarm(10);
      // In an index's place, what is not a link is only in the way: the
      // index is made again from its data file.
      const std::string index = name;
      const std::string advice =
          s.target.empty() && (index == "video.idx" || index == "customer.idx")
              ? "; move it out of the way: videoshop-admin repair then makes the index again from " +
                    index.substr(0, index.size() - 3) + "dat"
              : "";
      EXPECT_EQ(fatal_of(open_files), std::string("videoshop: ") + name + " " + s.text + advice + "\n")
          << s.what << " as " << name;
      alarm(0);
      ASSERT_EQ(unlink(name), 0);
    }
  }
  for (const char* n : data_files) unlink(n);
  unlink("misc.dat");
  ASSERT_EQ(mkdir("videoshop.journal", 0700), 0);
  EXPECT_EQ(fatal_of(open_files), "videoshop: videoshop.journal is a directory, not a regular file\n");
  EXPECT_EQ(read_file(outside), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(file_length(made_by_a_link), -1);
  unlink(outside.c_str());
}

// A data file that nothing names records in (its index absent or empty,
// its heads NIL) is made empty; one that an index or misc.dat names records
// in is not made afresh under them: their lookups would end in Read Error.
TEST_F(StartupTest, AMissingDataFileIsMadeOnlyWhenNothingNamesItsRecords) {
  std::vector<unsigned char> misc(44, 0xFF);
  std::fill_n(misc.begin() + 28, 12, 0);  // video.dat's heads: record 0
  write_file("misc.dat", misc);
  write_file("video.dat", std::vector<unsigned char>(60, 5));
  write_file("video.idx", std::vector<unsigned char>(512, 0));
  { const auto fs = open_files(); }
  EXPECT_EQ(file_length("customer.idx"), 0);
  EXPECT_EQ(file_length("customer.dat"), 0);
  EXPECT_EQ(read_file("video.dat"), std::vector<unsigned char>(60, 5));
  EXPECT_EQ(read_file("misc.dat"), misc);

  ASSERT_EQ(unlink("video.dat"), 0);
  EXPECT_EQ(fatal_of(open_files),
            "videoshop: video.dat is missing while "
            "video.idx names records in it; a new one "
            "would lose them: restore the six files from "
            "a backup, or run videoshop-admin "
            "repair to go on without them\n");
  EXPECT_FALSE(std::filesystem::exists("video.dat"));
  write_file("video.idx", {});
  EXPECT_NE(fatal_of(open_files).find("video.dat is missing while misc.dat names records in it"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("video.dat"));
  std::fill_n(misc.begin() + 28, 12, 0xFF);
  write_file("misc.dat", misc);
  { const auto fs = open_files(); }
  EXPECT_EQ(file_length("video.dat"), 0);
}

TEST_F(StartupTest, AControlFileCutShortBesideEmptyFilesIsWrittenAgain) {
  // A first start that stopped while writing misc.dat, at any length.
  for (std::size_t n : {std::size_t{0}, std::size_t{12}, std::size_t{43}}) {
    write_file("misc.dat", std::vector<unsigned char>(n, 0xFF));
    for (const char* name : data_files) write_file(name, {});
    { const auto fs = open_files(); }
    EXPECT_EQ(read_file("misc.dat"), std::vector<unsigned char>(44, 0xFF)) << n << " bytes";
  }
}

// A first start stopped at any write or flush, its own or its normal
// end's, killed or with the power lost (any unsynced sectors kept or
// dropped): the next start runs, on a control file with every head NIL,
// and leaves no change in the journal.
TEST_F(StartupTest, AFirstStartCutAnywhereStartsAgain) {
  const std::vector<std::string> shop = {"transaction.dat", "customer.dat", "customer.idx", "video.dat",
                                         "video.idx",       "misc.dat",     JOURNAL_NAME};
  const auto first_start = [](fault_io& io) {
    try {
      open_files_through(io)->close();
    } catch (const power_cut&) {
    }
  };
  fault_io counting;
  first_start(counting);
  ASSERT_GT(counting.points, 1);
  std::mt19937 rng(19);
  for (int at = 1; at <= counting.points + 1; ++at) {  // the last: after the normal end
    for (const std::string& name : shop) unlink(name.c_str());
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    first_start(io);
    const dir_image left = read_dir_image(shop);
    for (const dir_image& image : io.power_loss_images(rng, 24)) {
      write_dir_image(left);
      write_dir_image(image);
      const std::string said = fatal_of([] { open_files()->close(); });
      EXPECT_EQ(said, "") << "cut at point " << at;
      EXPECT_EQ(read_file("misc.dat"), std::vector<unsigned char>(44, 0xFF)) << "cut at point " << at;
      for (const char* name : data_files) EXPECT_EQ(file_length(name), 0) << name << ", cut at point " << at;
      EXPECT_EQ(file_length(JOURNAL_NAME), 0) << "cut at point " << at;
    }
  }
}

// A first run that stores videos and a customer, stopped at any write or
// flush, its checkpoint at the end included (which writes a data file
// before its index), killed or with the power lost: the next start makes
// the journal's changes again and runs, on files the checker finds whole.
TEST_F(StartupTest, ARunCutAnywhereStartsAgainWithItsChanges) {
  const std::vector<std::string> shop = {"transaction.dat", "customer.dat", "customer.idx", "video.dat",
                                         "video.idx",       "misc.dat",     JOURNAL_NAME};
  const auto run = [](fault_io& io) {
    struct shop_set {
      std::unique_ptr<file_set> fs;
      ~shop_set() { set_shop_files(nullptr); }
    } s;
    try {
      s.fs = open_files_through(io);
      set_shop_files(s.fs.get());
      for (int i = 0; i < 3; ++i) add_video({film(i), "Drama", 1, 1, 1.0});
      add_customer({"SMITH", "Ann"});
      s.fs->close();
    } catch (const power_cut&) {
    }
  };
  fault_io counting;
  run(counting);
  ASSERT_GT(counting.points, 1);
  std::mt19937 rng(23);
  for (int at = 1; at <= counting.points + 1; ++at) {  // the last: after the normal end
    for (const std::string& name : shop) unlink(name.c_str());
    fault_io io;
    io.how = fault_io::mode::cut;
    io.at = at;
    run(io);
    const dir_image left = read_dir_image(shop);
    for (const dir_image& image : io.power_loss_images(rng, 8)) {
      write_dir_image(left);
      write_dir_image(image);
      EXPECT_EQ(fatal_of([] { open_files()->close(); }), "") << "cut at point " << at;
      shop_fds fds{};
      for (int f = 0; f < FILE_COUNT; ++f)
        fds[static_cast<std::size_t>(f)] = open(FILE_NAMES[static_cast<std::size_t>(f)], O_RDONLY);
      const check_result r = check_shop(fds);
      for (int fd : fds) close(fd);
      EXPECT_TRUE(r.faults.empty()) << "cut at point " << at << ": "
                                    << (r.faults.empty() ? "" : describe(r.faults.front()));
    }
  }
}

TEST_F(StartupTest, SizesNoRunLeavesBehindAreRefusedBeforeAnythingIsWritten) {
  // An empty control file beside records: written afresh, it would make
  // the records look gone.
  write_file("misc.dat", {});
  write_file("video.dat", std::vector<unsigned char>(60, 1));
  write_file("video.idx", std::vector<unsigned char>(512, 0));
  EXPECT_EQ(fatal_of(open_files),
            "videoshop: misc.dat is empty while the data files hold records; restore the six files from a backup, "
            "or rebuild it with videoshop-admin repair\n");
  EXPECT_EQ(file_length("misc.dat"), 0);
  write_file("misc.dat", std::vector<unsigned char>(40, 0xFF));
  EXPECT_NE(fatal_of(open_files).find("misc.dat is not 44 bytes long"), std::string::npos);
  EXPECT_EQ(file_length("misc.dat"), 40);
  // A data file that is not a whole number of records, an index that is
  // not a whole number of nodes.
  write_file("misc.dat", std::vector<unsigned char>(44, 0xFF));
  write_file("video.dat", std::vector<unsigned char>(61, 1));
  EXPECT_NE(fatal_of(open_files).find("'data file is not a whole number of records'"), std::string::npos);
  write_file("video.dat", {});
  write_file("customer.idx", std::vector<unsigned char>(100, 1));
  EXPECT_NE(fatal_of(open_files).find("'index file is not a whole number of nodes'"), std::string::npos);
}

TEST_F(StartupTest, EachStartupFailureHasItsMessage) {
  ASSERT_EQ(mkdir("video.idx", 0755), 0);
  EXPECT_EQ(fatal_of(open_files), "Can't create file video.idx.\n");
  ASSERT_EQ(rmdir("video.idx"), 0);

  ASSERT_EQ(mkdir("misc.dat", 0755), 0);
  EXPECT_EQ(fatal_of(open_files), "Can't create file misc.dat\n");
  // The other five were opened or created before the failure.
  for (const char* name : data_files) EXPECT_EQ(file_length(name), 0) << name;
  ASSERT_EQ(rmdir("misc.dat"), 0);

  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit lim = old;
  lim.rlim_cur = 40;  // the control file's journal crosses it
  setrlimit(RLIMIT_FSIZE, &lim);
  const std::string seen = fatal_of(open_files);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(seen, "Error writing to file misc.dat\n");
  // Nothing of it reached the control file, which the next start writes whole.
  EXPECT_EQ(file_length("misc.dat"), 0);
  { const auto fs = open_files(); }
  EXPECT_EQ(read_file("misc.dat"), std::vector<unsigned char>(44, 0xFF));
}

TEST_F(StartupTest, SecondCopyIsRefusedBeforeItWritesAnything) {
  write_file("misc.dat", std::vector<unsigned char>(44, 0xFF));
  const int held = open("misc.dat", O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(fatal_of(open_files), "videoshop is already running in this directory; only one copy may use its files.\n");
  for (const char* name : data_files) EXPECT_EQ(file_length(name), -1) << name << " must not be created";
  close(held);
}

// videoshop-admin's readers hold a shared lock while they read: the start
// says so instead of naming another copy of the program.
TEST_F(StartupTest, AStartWhileTheFilesAreReadSaysWhoHoldsThem) {
  write_file("misc.dat", std::vector<unsigned char>(44, 0xFF));
  const int reader = open("misc.dat", O_RDONLY);
  ASSERT_EQ(flock(reader, LOCK_SH), 0);
  EXPECT_EQ(fatal_of(open_files),
            "videoshop-admin is reading the files in this directory; start videoshop again when it has finished.\n");
  for (const char* name : data_files) EXPECT_EQ(file_length(name), -1) << name << " must not be created";
  close(reader);
}

// The journal's states are worded in one place for the program's refusal
// and for videoshop-admin's few words; both are read by the owner's
// scripts, so every byte is pinned here.
TEST(JournalWords, EachRefusedStateInBothForms) {
  struct state_words {
    log_state state;
    fatal_kind kind;
    const char* brief;
    const char* refusal;
  };
  const std::string since = " (an older backup of them restored beside it, or the files changed since)";
  const std::vector<state_words> cases = {
      {log_state::damaged, fatal_kind::journal_damaged, "damaged",
       "is damaged before its last finished change, so changes the files need cannot be made"},
      {log_state::foreign, fatal_kind::journal_foreign, "not fitting these files",
       "holds changes that do not fit these files"},
      {log_state::too_large, fatal_kind::journal_too_large, "larger than any journal videoshop writes",
       "is larger than any journal videoshop writes"},
      {log_state::old_format, fatal_kind::journal_old_format,
       "left by an earlier version of videoshop with a change in it",
       "was left by an earlier version of videoshop with a change in it"},
  };
  for (const state_words& c : cases) {
    const std::string tail = c.state == log_state::foreign ? since : "";
    EXPECT_EQ(journal_refusal(c.state), c.kind);
    EXPECT_EQ(journal_problem(c.state), c.brief + tail);
    EXPECT_EQ(fatal_text(storage_fatal{.kind = c.kind, .file = -1}),
              "videoshop: videoshop.journal " + (c.refusal + tail) +
                  "; the files are left as they are: run videoshop-admin repair\n");
  }
  EXPECT_EQ(journal_refusal(log_state::unreadable), fatal_kind::journal_unreadable);
  EXPECT_EQ(journal_problem(log_state::unreadable), "unreadable");
}

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, RefusesToRunWithoutATerminal) {
  EXPECT_EXIT(
      {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(2, 1);
        std::exit(run_program());
      },
      testing::ExitedWithCode(1), "must be a terminal");
  EXPECT_EQ(file_length("misc.dat"), -1);
}

TEST(Arguments, ADirectoryOrOneOptionAndNothingElse) {
  using a = arguments::action;
  struct row {
    std::vector<const char*> args;
    a what;
    std::string dir;
  };
  const row cases[] = {
      {{}, a::run, ""},
      {{"shop"}, a::run, "shop"},
      {{"/srv/shop/"}, a::run, "/srv/shop/"},
      {{"--", "-odd"}, a::run, "-odd"},
      {{"-"}, a::run, "-"},
      {{"--help"}, a::help, ""},
      {{"-h"}, a::help, ""},
      {{"--version"}, a::version, ""},
      {{"shop", "--version", "--help"}, a::version, ""},  // the first of them wins
      {{"-x", "--version"}, a::refuse, ""},               // an unknown option wins over both
      {{"--bogus", "--help"}, a::refuse, ""},
      {{"--help", "--bogus"}, a::refuse, ""},
      {{"-x"}, a::refuse, ""},
      {{"--frobnicate"}, a::refuse, ""},
      {{"-V"}, a::refuse, ""},
      {{"--helpme"}, a::refuse, ""},
      {{"one", "two"}, a::refuse, ""},
      {{"--version", "a", "b"}, a::refuse, ""},  // a second directory wins over both
      {{"a", "--help", "b"}, a::refuse, ""},
      {{"--help", ""}, a::refuse, ""},
      {{"shop", "-x"}, a::refuse, ""},
      {{""}, a::refuse, ""},
      {{"--", "--help"}, a::run, "--help"},
  };
  for (const row& r : cases) {
    const arguments got = parse_arguments(r.args);
    std::string shown;
    for (const char* x : r.args) shown += std::string(x) + " ";
    EXPECT_EQ(got.what, r.what) << shown;
    if (r.what == a::run) {
      EXPECT_EQ(got.dir, r.dir) << shown;
    }
    EXPECT_EQ(got.problem.empty(), r.what != a::refuse) << shown;
  }
}

}  // namespace
