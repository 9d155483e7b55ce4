// The real program and videoshop-admin on one directory: what is typed
// into the screens comes out of export, and an index damaged on disk is
// found by check, mended by repair, and then serves the program again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sys/wait.h>

#include "tests/e2e/pty_session.h"
#include "tests/support/shop_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string program = VIDEOSHOP_BINARY;
const std::string admin = VIDEOSHOP_ADMIN_BINARY;
const std::string ESC = "\x1b", ENTER = "\r";

struct command_result {
  int status;
  std::string out;
};

command_result admin_run(const std::string& args) {
  command_result r{-1, ""};
  FILE* p = popen((admin + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void keys(pty_session& s, const std::vector<std::string>& ks) {
  for (const auto& k : ks) {
    s.send(k);
    s.settle(60);
  }
}

bool menu_up(pty_session& s) {
  const bool up = s.wait_text(6, 12, "Videos");
  s.settle(50);
  return up;
}

int quit(pty_session& s) {
  keys(s, {ESC, ESC, ESC, ESC});
  return s.wait_exit();
}

TEST(AdminE2E, EnteredRecordsAreExportedAndADamagedIndexIsMended) {
  temp_dir dir;
  {
    pty_session s(program, dir.path());
    ASSERT_TRUE(menu_up(s));
    keys(s, {"c", "a", "SMITH", ENTER, "John Smith", ESC, ESC});
    keys(s, {"v", "a", "Casablanca", ENTER, "Drama", ENTER, "3", ENTER, "2", ESC, ESC});
    keys(s, {"v", "a", "Alien", ENTER, "SF", ESC, ESC});
    keys(s, {"t", "e", "smith", ENTER, "Alien", ENTER, ENTER, "L", ESC, ESC});
    ASSERT_EQ(quit(s), 0);
  }
  const std::string d = "'" + dir.path() + "'";
  command_result r = admin_run("export " + d + " --format csv videos");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "title,category,copies,in_stock,rental_charge,release_date\r\n"
            "Alien,SF,0,0,0.00,1980-01-01\r\n"
            "Casablanca,Drama,3,2,0.00,1980-01-01\r\n");
  r = admin_run("export " + d + " --format json transactions");
  EXPECT_EQ(r.out,
            "{\"record\":\"transaction\",\"account_name\":\"SMITH\",\"film_title\":\"Alien\",\"type\":\"L\","
            "\"date\":\"1980-01-01\",\"removed_customer\":false,\"customer_record\":null}\n");
  EXPECT_EQ(admin_run("check " + d).status, 0);

  // One flipped bit in the first key of video.idx's root: 'Alien' -> '@lien'.
  auto idx = file_bytes(dir.path() + "/video.idx");
  ASSERT_EQ(idx.size(), 512u);
  patch_file(dir.path() + "/video.idx", 148, {static_cast<u8>(idx[148] ^ 0x01)});
  r = admin_run("check " + d);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("video.idx: node 0: key '@lien' names record 60, whose key is 'Alien'"), std::string::npos)
      << r.out;
  r = admin_run("repair " + d);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(admin_run("check " + d).status, 0);

  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "d", "alien", ENTER});
  EXPECT_TRUE(s.wait_text(6, 30, "SF")) << "Alien is found again";
  keys(s, {" ", "d", "casablanca", ENTER});
  EXPECT_TRUE(s.wait_text(6, 30, "Drama"));
  keys(s, {" ", ESC, "c", "d", "smith", ENTER});
  EXPECT_TRUE(s.wait_text(6, 30, "John Smith"));
  keys(s, {" "});
  EXPECT_EQ(quit(s), 0);
}

TEST(AdminE2E, ReadersBesideTheRunningProgramSeeWhatItSaved) {
  temp_dir dir;
  const std::string d = "'" + dir.path() + "'";
  pty_session s(program, dir.path());
  ASSERT_TRUE(menu_up(s));
  keys(s, {"v", "a", "Alien", ENTER, "SF", ESC, ESC});
  // The keys are taken as the program gets to them: look until the title
  // is saved (bounded; no view may fail meanwhile).
  command_result r;
  for (int i = 0; i < 200; ++i) {
    r = admin_run("export " + d + " --format csv videos");
    ASSERT_EQ(r.status, 0) << r.out;
    if (r.out.find("Alien,SF") != std::string::npos) break;
    usleep(50 * 1000);
  }
  EXPECT_EQ(r.out, "title,category,copies,in_stock,rental_charge,release_date\r\nAlien,SF,0,0,0.00,1980-01-01\r\n");
  r = admin_run("check " + d);
  EXPECT_EQ(r.status, 0) << r.out;
  r = admin_run("repair " + d);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("close it first"), std::string::npos) << r.out;
  EXPECT_EQ(quit(s), 0);
}

TEST(AdminE2E, VersionAsTheProgramGivesIt) {
  for (const char* flag : {"--version", "-V"}) {
    const command_result r = admin_run(flag);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("videoshop-admin ") + VIDEOSHOP_VERSION + "\n");
  }
}

// A title holding an escape sequence (ESC ] 0 ; ... BEL sets a terminal's
// title; others move the cursor or clear the screen) reaches a terminal
// only as the screens show it, in every form the readers write there; a
// pipe gets the data forms byte for byte.
TEST(AdminE2E, StoredEscapesNeverReachTheTerminalRaw) {
  temp_dir dir;
  {
    open_file_set files;
    add_video({"\x1b]0;pwned\x07", "SF", 1, 0, 2.0});
    const recpos smith = add_customer({"SMITH", "John Smith"});
    add_transaction(smith, "\x1b]0;pwned\x07", 'L', packed_date(1, 12, 25));
  }
  const std::vector<std::vector<std::string>> commands = {
      {"search", dir.path(), "pwned"},
      {"search", dir.path(), "pwned", "--format", "csv"},
      {"report", dir.path(), "videos"},
      {"report", dir.path(), "out", "--format", "csv"},
      {"report", dir.path(), "overdue", "--format", "json"},
      {"export", dir.path(), "--format", "csv", "videos"},
  };
  for (const auto& args : commands) {
    pty_session s(admin, dir.path(), "xterm-256color", 25, 80, {}, args);
    EXPECT_EQ(s.wait_exit(), 0) << args[0] << " " << args.back();
    s.settle(50);
    EXPECT_EQ(s.raw.find("\x1b]"), std::string::npos) << args[0] << " " << args.back() << ": " << s.raw;
    EXPECT_EQ(s.raw.find('\x07'), std::string::npos) << args[0] << " " << args.back() << ": " << s.raw;
  }
  const std::string d = "'" + dir.path() + "'";
  EXPECT_NE(admin_run("search " + d + " pwned --format csv").out.find("\x1b]0;pwned\x07"), std::string::npos)
      << "a pipe gets the bytes";
}

}  // namespace
