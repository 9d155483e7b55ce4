// The owner's data kept safe: backup into one archive and restore of it,
// the archive's headers checked before anything is written, and the
// readers' edges (the lock let go before output, the temporary names of
// -o).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "admin/backup_command.h"
#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/out/output_file.h"
#include "admin/report_command.h"
#include "admin/restore_command.h"
#include "admin/search_command.h"
#include "admin/archive/shop_archive.h"
#include "tests/support/command_run.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string text_of(const std::vector<u8>& b) { return std::string(b.begin(), b.end()); }

// The sample shop, written to its files, closed.
struct BackupTest : testing::Test {
  temp_dir dir;
  shop_image original;
  // The inner block ends the file set's life, so the files are closed before `original` is read
  // from them.
  void SetUp() override {
    {
      open_file_set files;
      build_sample_shop();
    }
    original = shop_bytes(dir.path());
  }
  std::string sub(const std::string& name) const { return dir.path() + "/" + name; }
  // It uses EXPECT and not ASSERT, so a failed backup is reported but the test goes on. The path
  // is returned so the call can be written where the archive's name is needed.
  std::string backup_to(const std::string& file) {
    const run_result r = run(backup_command, {dir.path(), "-o", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return file;
  }
};

TEST_F(BackupTest, ABackupRestoresIntoANewDirectoryAsTheSameShopCheckedClean) {
  const std::string archive = backup_to(sub("shop.tar"));
  // One tar file any tar reads: the manifest first, then the six files,
  // then the book of removed customers (CAROL's removal).
  const std::string listing = sub("listing");
  // The listing goes through the system tar, which shows that the archive reads as a plain tar.
  // There are eight names in order: the manifest, the six files, then removed.dat.
  ASSERT_EQ(std::system(("tar -tf '" + archive + "' > '" + listing + "'").c_str()), 0);
  EXPECT_EQ(text_of(file_bytes(listing)),
            "manifest.txt\ntransaction.dat\ncustomer.dat\ncustomer.idx\nvideo.dat\nvideo.idx\nmisc.dat\n"
            "removed.dat\n");
  std::string error;
  const auto contents = read_archive(file_bytes(archive), error);
  ASSERT_TRUE(contents) << error;
  EXPECT_EQ(manifest_value(contents->manifest, "videos"), "37");
  EXPECT_EQ(manifest_value(contents->manifest, "customers"), "2");
  EXPECT_EQ(manifest_value(contents->manifest, "transactions"), "6");
  EXPECT_EQ(manifest_value(contents->manifest, "check"), "clean");
  EXPECT_FALSE(manifest_value(contents->manifest, "version").empty());
  EXPECT_FALSE(manifest_value(contents->manifest, "taken").empty());

  // The directory does not exist yet, so this also checks that restore creates it.
  const std::string target = sub("new-shop");  // made by restore
  const run_result r = run(restore_command, {archive, target});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("checked clean"), std::string::npos) << r.out;
  EXPECT_TRUE(shop_bytes(target) == original);
  EXPECT_EQ(file_bytes(target + "/removed.dat"), file_bytes(sub("removed.dat")));
  EXPECT_FALSE(file_bytes(sub("removed.dat")).empty());
  EXPECT_EQ(run(check_command, {target}).status, 0);
  // The program starts on it: the file set opens it and finds every record.
  ASSERT_EQ(chdir(target.c_str()), 0);
  {
    open_file_set files;
    const findable_result f = find_every_live_record();
    EXPECT_TRUE(f.missing.empty());
    EXPECT_EQ(f.videos, 37);
  }
  // The fixture's working directory is the shop itself. Relative paths later (misc.dat, bad.tar)
  // depend on returning to it after the chdir above.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
}

// A journal the program refuses holds changes the files may lack, and the
// archive holds no journal: the backup is not called clean, as check does
// not call the shop clean.
TEST_F(BackupTest, AShopBesideARefusedJournalIsNotBackedUpAsClean) {
  // A journal that is not a log makes check report one fault. Backup still writes the archive, but
  // it exits 1 and its manifest records "1 fault" and not "clean".
  write_file(sub("videoshop.journal"), std::vector<u8>(100, 'X'));  // not a log at all
  ASSERT_EQ(run(check_command, {dir.path()}).status, 1);
  const run_result r = run(backup_command, {dir.path(), "-o", sub("shop.tar")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("videoshop.journal: damaged"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("checked clean"), std::string::npos) << r.out;
  std::string error;
  const auto contents = read_archive(file_bytes(sub("shop.tar")), error);
  ASSERT_TRUE(contents) << error;
  EXPECT_EQ(manifest_value(contents->manifest, "check"), "1 fault");
}

TEST_F(BackupTest, ReplacingAShopBacksItUpFirstAndRefusesWithoutBeingTold) {
  const std::string archive = backup_to(sub("shop.tar"));
  const std::string other = sub("other");
  // The second shop is built by running the file set in a fresh directory, with one video, so it
  // differs from the archived shop.
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(chdir(other.c_str()), 0);
  {
    open_file_set files;
    add_video({"Only One"});
  }
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const shop_image before = shop_bytes(other);
  // Without --replace a directory holding a shop is refused with status 2, and its bytes stay as
  // they were.
  const run_result refused = run(restore_command, {archive, other});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("holds a shop"), std::string::npos) << refused.err;
  EXPECT_TRUE(shop_bytes(other) == before);

  // Hard links left at the names restore writes its new files under, to
  // a file outside the shop: not written through.
  const std::string outside = sub("outside");
  write_file(outside, {'k', 'e', 'e', 'p'});
  // The hard links at the restore's working names point to `outside`. Because `outside` still
  // reads "keep" afterwards, restore must make new files at those names, not open and write into
  // existing ones.
  for (const char* name : {"/.removed.dat.repair", "/.misc.dat.repair"})
    ASSERT_EQ(link(outside.c_str(), (other + name).c_str()), 0) << name;
  const run_result r = run(restore_command, {archive, other, "--replace"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(shop_bytes(other) == original);
  EXPECT_EQ(file_bytes(outside), std::vector<u8>({'k', 'e', 'e', 'p'}));
  std::string saved;
  // rfind with position 0 is a starts-with test. If several names matched, the last one in sorted
  // order would be taken.
  for (const std::string& n : names_in(other))
    if (n.rfind("videoshop-backup-", 0) == 0) saved = other + "/" + n;
  ASSERT_FALSE(saved.empty());
  EXPECT_NE(r.out.find("backup of the shop replaced: " + saved), std::string::npos) << r.out;
  const std::string back = sub("back");
  // Restoring the saved backup elsewhere shows it holds the shop that was replaced, byte for byte.
  EXPECT_EQ(run(restore_command, {saved, back}).status, 0);
  EXPECT_TRUE(shop_bytes(back) == before) << "the shop replaced is in its backup";
  EXPECT_EQ(file_bytes(other + "/removed.dat"), file_bytes(sub("removed.dat")));
  // A shop without removed customers put back over one with them: the
  // old book goes with the old files (into their backup).
  EXPECT_EQ(run(restore_command, {saved, other, "--replace"}).status, 0);
  EXPECT_TRUE(shop_bytes(other) == before);
  // A negative length means the file does not exist. Putting back an archive with no removed.dat
  // removes the old one rather than leaving it beside the new files.
  EXPECT_LT(file_length(other + "/removed.dat"), 0);
}

TEST_F(BackupTest, RestoreIsRefusedWhileTheProgramRuns) {
  const std::string archive = backup_to(sub("shop.tar"));
  // The working directory is the shop, so this locks the shop's own misc.dat the way the running
  // program holds it. Restore is refused both with and without --replace.
  const int held = open("misc.dat", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  for (const bool replace : {false, true}) {
    std::vector<std::string> args = {archive, dir.path()};
    if (replace) args.push_back("--replace");
    const run_result r = run(restore_command, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("videoshop is running in"), std::string::npos) << r.err;
  }
  close(held);
  // After the refusals, the shop's bytes are still those taken in SetUp.
  EXPECT_TRUE(shop_bytes(dir.path()) == original);
}

// The ustar header at `at` of an archive, changed by f and its checksum
// made right again, so that only the change is refused.
void change_header(std::vector<u8>& a, std::size_t at, const std::function<void(u8*)>& f) {
  // The checksum is the sum of all 512 header bytes with its own eight bytes (148 to 155) counted
  // as spaces. snprintf writes six octal digits and a NUL at 154, and 155 is set to a space. A
  // header changed only in its name therefore still passes the checksum.
  u8* h = a.data() + at;
  f(h);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
  h[155] = ' ';
}

// Where each member's header lies.
std::vector<std::size_t> headers_of(const std::vector<u8>& a) {
  std::vector<std::size_t> at;
  // The walk stops at a block whose first byte is zero (the end-of-archive blocks) or when less
  // than a whole header remains. The size is read as octal from the 11 bytes at 124. Data is
  // padded to 512 bytes, so a 700-byte member moves p by 512 + 1024 = 1536.
  for (std::size_t p = 0; p + 512 <= a.size() && a[p] != 0;) {
    at.push_back(p);
    const std::size_t size = std::stoul(
        std::string(a.begin() + static_cast<long>(p) + 124, a.begin() + static_cast<long>(p) + 135), nullptr, 8);
    p += 512 + (size + 511) / 512 * 512;
  }
  return at;
}

TEST_F(BackupTest, EveryHeaderIsCheckedAndNothingIsWrittenFromABadArchive) {
  const std::vector<u8> good = file_bytes(backup_to(sub("shop.tar")));
  const std::vector<std::size_t> at = headers_of(good);
  // The order matches the listing above. at[0] is the manifest, at[1] transaction.dat, at[2]
  // customer.dat, through at[6] misc.dat and at[7] removed.dat.
  ASSERT_EQ(at.size(), 8u);
  // The whole 100-byte name field is zeroed first, so no tail of the old name survives. Names must
  // be shorter than 100 bytes.
  auto set_name = [](const std::string& name) {
    return [name](u8* h) {
      std::fill_n(h, 100, 0);
      std::copy(name.begin(), name.end(), h);
    };
  };
  struct bad_case {
    const char* what;
    std::function<void(std::vector<u8>&)> make;
    const char* says;
  };
  const std::vector<bad_case> cases = {
      {"a symbolic link",
       [&](std::vector<u8>& a) {
         change_header(a, at[2], [](u8* h) {
           // Byte 156 is the type flag ('2' symbolic link, '1' hard link, '5' directory), and 157
           // starts the link target.
           h[156] = '2';
           std::copy_n("/etc/passwd", 11, h + 157);
         });
       },
       "is a symbolic link"},
      {"a hard link", [&](std::vector<u8>& a) { change_header(a, at[3], [](u8* h) { h[156] = '1'; }); },
       "is a hard link"},
      {"a directory", [&](std::vector<u8>& a) { change_header(a, at[1], [](u8* h) { h[156] = '5'; }); },
       "is a directory"},
      {"a path out of the directory",
       [&](std::vector<u8>& a) { change_header(a, at[1], set_name("../transaction.dat")); }, "a path"},
      {"an absolute path", [&](std::vector<u8>& a) { change_header(a, at[1], set_name("/tmp/misc.dat")); }, "a path"},
      {"a path in the prefix field",
       [&](std::vector<u8>& a) { change_header(a, at[1], [](u8* h) { std::copy_n("sub", 3, h + 345); }); }, "a path"},
      {"another file's name", [&](std::vector<u8>& a) { change_header(a, at[1], set_name(".bashrc")); },
       "not one of the shop's files"},
      {"a file given twice", [&](std::vector<u8>& a) { change_header(a, at[2], set_name("transaction.dat")); },
       "a second time"},
      {"a size beyond the bytes present",
       [&](std::vector<u8>& a) { change_header(a, at[6], [](u8* h) { std::copy_n("77777777777", 11, h + 124); }); },
       "present"},
      {"a size that is no number", [&](std::vector<u8>& a) { change_header(a, at[4], [](u8* h) { h[124] = 0x80; }); },
       "not a number"},
      {"a checksum that fails", [&](std::vector<u8>& a) { a[at[3] + 10] ^= 1; }, "checksum"},
      {"cut inside a header", [&](std::vector<u8>& a) { a.resize(at[5] + 100); }, "ends inside"},
      {"a file missing",
       [&](std::vector<u8>& a) {
         // Cutting at misc.dat's header also drops removed.dat. The 1024 zero bytes end the
         // archive properly, so only the missing misc.dat is reported; removed.dat's absence is
         // accepted, as the replace test shows.
         a.resize(at[6]);
         a.resize(a.size() + 1024, 0);
       },
       "misc.dat is missing"},
      {"no manifest", [&](std::vector<u8>& a) { change_header(a, at[0], set_name("manifest.txt~")); },
       "not one of the shop's files"},
      {"not a tar file", [&](std::vector<u8>& a) { a.assign(2000, 'x'); }, "checksum"},
      {"an empty file", [&](std::vector<u8>& a) { a.clear(); }, "no manifest.txt"},
  };
  // Each case starts from a fresh copy of the good archive. The same target serves every case
  // because a refused restore must not create it.
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bad = good;
    c.make(bad);
    write_file("bad.tar", bad);
    const std::string target = sub("target");
    const run_result r = run(restore_command, {sub("bad.tar"), target});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing restored"), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(target).empty()) << "nothing written: not even the directory";
  }
}

TEST_F(BackupTest, AnArchiveWhoseFilesHaveFaultsIsNotRestored) {
  std::vector<u8> a = file_bytes(backup_to(sub("shop.tar")));
  std::string error;
  auto contents = read_archive(a, error);
  ASSERT_TRUE(contents);
  // The first video's next link pointed past the end of video.dat, the
  // header checksums still right (the damage is in a file's bytes).
  const std::vector<std::size_t> at = headers_of(a);
  // video.dat's bytes start one block after its header. Only the content changes, so every header
  // check passes and the fault is found by checking the files.
  const std::size_t video_dat = at[4] + 512;
  a[video_dat] = 0x7F;
  write_file("damaged.tar", a);
  const run_result r = run(restore_command, {sub("damaged.tar"), sub("target")});
  // Status 1, with the message on out, is a shop that checks with faults. Status 2 is kept for
  // refusals before any check.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("nothing restored"), std::string::npos) << r.out;
  EXPECT_TRUE(names_in(sub("target")).empty());
}

TEST_F(BackupTest, ABackupIsNeverWrittenOverTheShopsOwnFiles) {
  // An -o naming one of the shop's own files is refused with status 2, before anything is written.
  const run_result r = run(backup_command, {dir.path(), "-o", sub("video.dat")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is the shop's video.dat"), std::string::npos) << r.err;
  EXPECT_TRUE(shop_bytes(dir.path()) == original);
}

// A stream that notes, at its first write, whether misc.dat could be
// locked for writing then: whether the reader still held its lock.
class lock_probe : public std::streambuf {
 public:
  // `writes` counts every write. `free_at_first_write` records whether the lock was free at the
  // first one.
  explicit lock_probe(std::string misc) : misc_(std::move(misc)) {}
  int writes = 0;
  bool free_at_first_write = false;

 protected:
  // Both ways a stream hands over bytes go through note(). Claiming all n bytes, or a non-EOF for
  // overflow, keeps the ostream in a good state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    note();
    return n;
  }
  int_type overflow(int_type c) override {
    note();
    return traits_type::not_eof(c);
  }

 private:
  void note() {
    // Only the first write probes. flock locks belong to an open file description, so this
    // separate open conflicts with a lock the command holds even within this process. LOCK_NB
    // makes a held lock a plain failure, not a wait.
    if (writes++ > 0) return;
    const int fd = open(misc_.c_str(), O_RDONLY | O_CLOEXEC);
    free_at_first_write = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
  }
  std::string misc_;
};

TEST_F(BackupTest, ReadersLetGoOfTheLockBeforeTheyWriteALine) {
  const std::vector<std::pair<command_fn, std::vector<std::string>>> readers = {
      {export_command, {dir.path()}},           {export_command, {dir.path(), "--format", "csv", "videos"}},
      {report_command, {dir.path(), "videos"}}, {report_command, {dir.path(), "out"}},
      {search_command, {dir.path(), "film"}},   {check_command, {dir.path()}},
  };
  for (const auto& [command, args] : readers) {
    // check takes only the directory, so it has no second argument to name its trace.
    SCOPED_TRACE(args.size() > 1 ? args[1] : "check");
    lock_probe probe(sub("misc.dat"));
    std::ostream out(&probe);
    std::ostringstream err;
    // Status 0 or 1 are both results; only 2 is a refusal.
    EXPECT_NE(command(args, out, err), 2) << err.str();
    EXPECT_GT(probe.writes, 0);
    EXPECT_TRUE(probe.free_at_first_write) << "the counter could not start while the output waits";
  }
}

TEST_F(BackupTest, ExportToALegalLongNameWorksAndLeavesNoTemporaryFile) {
  // A 250-character name is legal, but adding ".partial-" and a pid would pass 255 characters, so
  // the temporary name must be shortened.
  const std::string name(250, 'e');
  for (const std::string& format : {std::string("json"), std::string("sqlite")}) {
    SCOPED_TRACE(format);
    const run_result r = run(export_command, {dir.path(), "--format", format, "-o", sub(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(file_length(name), 0);
    // After each format, no temporary file named "partial" may be left in the directory.
    for (const std::string& n : names_in(dir.path())) EXPECT_EQ(n.find("partial"), std::string::npos) << n;
    ASSERT_EQ(unlink(name.c_str()), 0);
  }
}

TEST_F(BackupTest, AnExportBeingWrittenHasNoNameUntilItIsWhole) {
  std::string error;
  std::vector<std::string> during;
  // The listing is taken inside the writer, after a flush. The output's final name must not appear
  // until write_whole_file returns.
  ASSERT_TRUE(write_whole_file(
      sub("out.json"),
      [&](std::ostream& o) {
        o << "some";
        o.flush();
        during = names_in(dir.path());
      },
      error))
      << error;
  for (const std::string& n : during) EXPECT_EQ(n.find("out.json"), std::string::npos) << n;
  EXPECT_EQ(text_of(file_bytes(sub("out.json"))), "some");
}

TEST_F(BackupTest, TemporaryFilesOfKilledExportsAreRemovedByTheNext) {
  // The number of a process that has ended.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  waitpid(gone, &status, 0);
  const std::string target = sub("shop.db");
  std::string stale = temporary_path_beside(target);
  // Everything after the last '-' of the temporary name is the pid. Swapping in the ended
  // process's number gives the name a killed export would have left.
  stale = stale.substr(0, stale.rfind('-') + 1) + std::to_string(gone);
  write_file(stale, std::vector<u8>(1000, 'x'));
  // The parent of this test is still running, so a file carrying its pid must survive the cleanup.
  const std::string alive = stale.substr(0, stale.rfind('-') + 1) + std::to_string(getppid());
  write_file(alive, std::vector<u8>(10, 'x'));
  EXPECT_EQ(run(export_command, {dir.path(), "--format", "sqlite", target}).status, 0);
  EXPECT_LT(file_length(stale), 0) << "the killed export's file is removed";
  EXPECT_EQ(file_length(alive), 10) << "a running process's file is its own";
}

TEST_F(BackupTest, TemporaryNamesStayWithinTheLongestName) {
  // The temporary name is a hidden file in the same directory: "." + name + ".partial-" + this
  // process's pid.
  EXPECT_EQ(temporary_path_beside("a/b.json"), "a/.b.json.partial-" + std::to_string(getpid()));
  const std::string t = temporary_path_beside(sub(std::string(250, 'x')));
  // With a 250-character name the last path component comes out at exactly 255 characters, the
  // longest a name may be.
  EXPECT_EQ(t.size() - t.rfind('/') - 1, 255u);
}

}  // namespace
