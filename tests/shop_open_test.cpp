// The one opener of a shop directory, as the program, repair and the
// readers use it: what each is refused with, in the words each says it,
// what each makes, and who holds the lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/messages.h"
#include "storage/shop_handles.h"
#include "storage/shop_replace.h"
#include "tests/support/temp_dir.h"

namespace {

const std::vector<unsigned char> NIL_CONTROL_FILE(MISC_SIZE, 0xFF);

void make_shop() {
  for (int f = 0; f < MISC_DAT; ++f) write_file(FILE_NAMES[static_cast<std::size_t>(f)], {});
  write_file("misc.dat", NIL_CONTROL_FILE);
}

// What each user is told, or "" when the files open: the program its
// fatal line, a data tool its line after the command's name.
struct outcome {
  std::string said;
  bool locked = false;
  std::vector<std::string> made;
};

outcome open_as(shop_use use, const std::string& dir) {
  shop_handles files;
  const shop_refusal r = open_shop_files(dir, use, files);
  outcome o;
  if (r.kind != shop_refusal_kind::none) {
    o.said = use == shop_use::program ? fatal_text(program_refusal(r)) : admin_refusal(r, dir);
    for (int fd : files.fds()) EXPECT_EQ(fd, -1) << "a refused open leaves nothing open";
    return o;
  }
  o.locked = files.locked();
  for (int f = 0; f < FILE_COUNT; ++f) {
    EXPECT_GE(files.fds()[static_cast<std::size_t>(f)], 0) << FILE_NAMES[static_cast<std::size_t>(f)];
    if (files.made(f)) o.made.emplace_back(FILE_NAMES[static_cast<std::size_t>(f)]);
  }
  return o;
}

TEST(ShopOpen, EachUserIsToldWhatStandsInTheWayInItsOwnWords) {
  temp_dir dir;
  const std::string d = dir.path();
  struct situation {
    const char* what;
    const char* name;
    std::function<void()> set_up;
    const char* program;
    std::string repair, read;
  };
  const std::vector<situation> cases = {
      {"a FIFO in an index's place", "video.idx", [] { mkfifo("video.idx", 0600); },
       "videoshop: video.idx is a FIFO, not a regular file; move it out of the way: videoshop-admin repair then "
       "makes the index again from video.dat\n",
       d + "/video.idx is a FIFO, not a regular file; move it out of the way: videoshop-admin repair then makes "
           "the index again from video.dat",
       d + "/video.idx is a FIFO, not a regular file; move it out of the way: videoshop-admin repair then makes "
           "the index again from video.dat"},
      {"a link in a data file's place", "customer.dat", [] { symlink("elsewhere", "customer.dat"); },
       "videoshop: customer.dat is a symbolic link; the shop's files must be regular files in its own directory\n",
       d + "/customer.dat is a symbolic link; the shop's files must be regular files in its own directory",
       d + "/customer.dat is a symbolic link; the shop's files must be regular files in its own directory"},
      {"a directory in the control file's place", "misc.dat", [] { mkdir("misc.dat", 0700); },
       "Can't create file misc.dat\n", d + "/misc.dat is a directory, not a regular file",
       d + "/misc.dat is a directory, not a regular file"},
      {"a directory in a data file's place", "video.dat", [] { mkdir("video.dat", 0700); },
       "Can't create file video.dat.\n", d + "/video.dat is a directory, not a regular file",
       d + "/video.dat is a directory, not a regular file"},
  };
  for (const situation& c : cases) {
    for (const shop_use use : {shop_use::program, shop_use::repair, shop_use::read}) {
      make_shop();
      ASSERT_EQ(unlink(c.name), 0);
      c.set_up();
      const outcome o = open_as(use, d);
      const std::string want = use == shop_use::program ? c.program : use == shop_use::repair ? c.repair : c.read;
      EXPECT_EQ(o.said, want) << c.what;
      if (rmdir(c.name) != 0) unlink(c.name);
    }
  }
}

TEST(ShopOpen, MissingFilesAreMadeByTheWritersAndNamedToTheReaders) {
  temp_dir dir;
  const std::string d = dir.path();
  EXPECT_EQ(open_as(shop_use::read, d).said,
            d + "/transaction.dat does not exist; videoshop-admin repair makes it again");
  EXPECT_EQ(file_length("misc.dat"), -1) << "a reader makes nothing";
  const outcome repair = open_as(shop_use::repair, d);
  EXPECT_EQ(repair.said, "");
  EXPECT_EQ(repair.made.size(), 6U);
  EXPECT_EQ(file_length("misc.dat"), 0) << "made empty";
  ASSERT_EQ(unlink("video.idx"), 0);
  const outcome program = open_as(shop_use::program, d);
  EXPECT_EQ(program.made, std::vector<std::string>{"video.idx"});
  EXPECT_TRUE(program.locked);
  const outcome reader = open_as(shop_use::read, d);
  EXPECT_EQ(reader.said, "");
  EXPECT_TRUE(reader.made.empty());
}

// The lock on misc.dat tells who is there: the program refuses a second
// copy and names readers as readers; repair is refused while anyone holds
// it; a reader reads beside the program, unlocked.
TEST(ShopOpen, TheLockSaysWhoHoldsTheDirectory) {
  temp_dir dir;
  const std::string d = dir.path();
  make_shop();
  const std::string running = "videoshop is running in " + d + " (it holds the lock on misc.dat): close it first";
  for (const int held_as : {LOCK_EX, LOCK_SH}) {
    const int holder = open("misc.dat", O_RDONLY);
    ASSERT_EQ(flock(holder, held_as | LOCK_NB), 0);
    ASSERT_EQ(unlink("video.dat"), 0);
    EXPECT_EQ(open_as(shop_use::program, d).said,
              held_as == LOCK_EX
                  ? "videoshop is already running in this directory; only one copy may use its files.\n"
                  : "videoshop-admin is reading the files in this directory; start videoshop again when it has "
                    "finished.\n");
    EXPECT_EQ(open_as(shop_use::repair, d).said, running);
    EXPECT_EQ(file_length("video.dat"), -1) << "nothing is made under another's lock";
    write_file("video.dat", {});
    const outcome reader = open_as(shop_use::read, d);
    EXPECT_EQ(reader.said, "");
    EXPECT_EQ(reader.locked, held_as == LOCK_SH);
    close(holder);
  }
  EXPECT_TRUE(open_as(shop_use::repair, d).locked);
}

// New files are put in place whole or not at all: a replacement stopped
// at its writes leaves the shop as it was and none of its files behind;
// one under way is seen by readers (repair_at_work) and keeps the
// program out until it ends.
TEST(ShopReplace, NewFilesGoInPlaceWholeUnderTheLockOrNotAtAll) {
  temp_dir dir;
  const std::string d = dir.path();
  make_shop();
  write_file("video.dat", {'o', 'l', 'd'});
  shop_image fresh;
  for (std::size_t i = 0; i < FILE_COUNT; ++i) fresh[i].assign(i + 1, static_cast<u8>('a' + i));
  {
    // Something not a file where the new customer.idx would be written.
    ASSERT_EQ(mkdir(repair_temporary_path(d, CUSTOMER_IDX).c_str(), 0777), 0);
    shop_replacement r(d);
    const replace_fault f = r.prepare(fresh);
    EXPECT_EQ(f.at, replace_fault::stage::write);
    // The fault names what stands in the way, not a stale errno.
    EXPECT_EQ(f.path, repair_temporary_path(d, CUSTOMER_IDX));
    EXPECT_EQ(f.err, EISDIR) << std::strerror(f.err);
    EXPECT_FALSE(repair_at_work(d));
  }
  ASSERT_EQ(rmdir(repair_temporary_path(d, CUSTOMER_IDX).c_str()), 0);
  // A hard link left where a new file is written (to a file elsewhere on
  // the disk) is not written through: the file it names keeps its bytes.
  write_file("elsewhere", {'k', 'e', 'e', 'p'});
  ASSERT_EQ(link("elsewhere", repair_temporary_path(d, VIDEO_DAT).c_str()), 0);
  {
    shop_replacement r(d);
    ASSERT_EQ(r.prepare(fresh).at, replace_fault::stage::none);
  }
  EXPECT_EQ(read_file("elsewhere"), std::vector<u8>({'k', 'e', 'e', 'p'}));
  ASSERT_EQ(unlink("elsewhere"), 0);
  for (std::size_t i = 0; i < FILE_COUNT; ++i) EXPECT_EQ(file_length(repair_temporary_path(d, i)), -1) << FILE_NAMES[i];
  EXPECT_EQ(read_file("video.dat"), std::vector<u8>({'o', 'l', 'd'}));
  {
    shop_replacement r(d);
    ASSERT_EQ(r.prepare(fresh).at, replace_fault::stage::none);
    EXPECT_TRUE(repair_at_work(d));
    ASSERT_EQ(r.rename_into_place().at, replace_fault::stage::none);
    // Renamed, the new misc.dat keeps its lock until the command ends: a
    // program started now is refused.
    EXPECT_EQ(open_as(shop_use::program, d).said,
              "videoshop is already running in this directory; only one copy may use its files.\n");
  }
  EXPECT_FALSE(repair_at_work(d));
  EXPECT_EQ(open_as(shop_use::read, d).said, "");
  for (std::size_t i = 0; i < FILE_COUNT; ++i) {
    EXPECT_EQ(read_file(FILE_NAMES[i]), fresh[i]) << FILE_NAMES[i];
    EXPECT_EQ(file_length(repair_temporary_path(d, i)), -1) << FILE_NAMES[i];
  }
}

}  // namespace
