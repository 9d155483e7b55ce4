#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "storage/disk/regular_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Each kind of thing that can stand where a shop file belongs, opened as
// start-up opens the files (read-write, created when missing, which is
// when a link or a FIFO would do harm): only a regular file, or a missing
// one, is opened; nothing outside the directory is made or changed, and
// no open waits.
TEST(RegularFile, OnlyRegularFilesInTheDirectoryAreOpened) {
  temp_dir dir;
  const std::string outside = dir.path() + "-outside.txt";
  write_file(outside, {'k', 'e', 'e', 'p'});
  write_file("plain", {1, 2, 3});
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkdir("folder", 0700), 0);
  ASSERT_EQ(symlink(outside.c_str(), "link_out"), 0);
  ASSERT_EQ(symlink("plain", "link_in"), 0);
  ASSERT_EQ(symlink((dir.path() + "-made-by-a-link").c_str(), "dangling"), 0);
  struct row {
    const char* name;
    open_refusal want;
    const char* text;
  };
  const row rows[] = {
      {"plain", open_refusal::none, "is open"},
      {"new", open_refusal::none, "is open"},
      {"fifo", open_refusal::not_regular, "is a FIFO, not a regular file"},
      {"folder", open_refusal::not_regular, "is a directory, not a regular file"},
      {"link_out", open_refusal::link,
       "is a symbolic link; the shop's files must be regular files in its own directory"},
      {"link_in", open_refusal::link,
       "is a symbolic link; the shop's files must be regular files in its own directory"},
      {"dangling", open_refusal::link,
       "is a symbolic link; the shop's files must be regular files in its own directory"},
  };
  for (const row& r : rows) {
    const regular_open o = open_regular(AT_FDCWD, r.name, O_RDWR | O_CREAT | O_TRUNC, 0666);
    EXPECT_EQ(o.refusal, r.want) << r.name;
    EXPECT_EQ(refusal_text(o), r.text) << r.name;
    EXPECT_EQ(o.fd >= 0, r.want == open_refusal::none) << r.name;
    if (o.fd >= 0) {
      EXPECT_EQ(fcntl(o.fd, F_GETFL) & O_NONBLOCK, 0) << r.name;
      close(o.fd);
    }
  }
  EXPECT_EQ(read_file(outside), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_NE(access((dir.path() + "-made-by-a-link").c_str(), F_OK), 0) << "a dangling link's target was created";
  EXPECT_EQ(file_length("new"), 0);
  unlink(outside.c_str());

  // Without O_CREAT a missing file is reported as missing; a device is
  // refused without being read.
  EXPECT_EQ(open_regular(AT_FDCWD, "absent", O_RDWR).refusal, open_refusal::missing);
  const int dev = open("/dev", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dev, 0);
  const regular_open null = open_regular(dev, "null", O_RDONLY);
  EXPECT_EQ(refusal_text(null), "is a character device, not a regular file");
  close(dev);
}

}  // namespace
