// Ctrl-Z and fg under each job-control shell, with the program started
// directly and through a wrapper script.  Started from a wrapper, the
// program once could be stopped again just after fg: the shell took the
// terminal back while the program was still putting it back, the program
// was stopped there, and fg's continue was spent before its own stop.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace {

const std::string PROMPT = "shell-ready> ";
constexpr int ROUNDS = 12;

struct job_shell {
  const char* name;
  std::vector<std::string> args;  // interactive, without the user's start-up files
};

const job_shell SHELLS[] = {
    {"bash", {"--norc", "--noprofile", "-i"}},
    {"dash", {"-i"}},
    {"zsh", {"-f", "-i"}},
};

struct started {
  const job_shell* shell;
  bool wrapped;  // through a script of that shell that runs the program
};

void PrintTo(const started& p, std::ostream* os) { *os << p.shell->name << (p.wrapped ? " through a wrapper" : ""); }

std::string name_of(const testing::TestParamInfo<started>& info) {
  return std::string(info.param.shell->name) + (info.param.wrapped ? "_wrapper" : "_direct");
}

class Suspend : public E2E, public testing::WithParamInterface<started> {};

// The shell printed its prompt after the given point of the output.
bool prompt_after(pty_session& s, std::size_t from) {
  return s.wait_for([&] { return s.raw.find(PROMPT, from) != std::string::npos; });
}

TEST_P(Suspend, CtrlZThenFgAlwaysBringsTheScreenBack) {
  const started& p = GetParam();
  const std::string shell = std::string("/bin/") + p.shell->name;
  if (access(shell.c_str(), X_OK) != 0) GTEST_SKIP() << shell << " is missing (tools/deps.sh test installs it)";
  std::string command = "'" + program + "'";
  if (p.wrapped) {
    // Not the script's last command, so that no shell runs it by exec.
    const std::string wrapper = dir.path() + "/videoshop-wrapper";
    std::ofstream(wrapper) << "#!" << shell << "\n" << command << " \"$@\"\nexit $?\n";
    chmod(wrapper.c_str(), 0755);
    command = "'" + wrapper + "'";
  }
  pty_session s(shell, dir.path(), "xterm-256color", 25, 80, {"PS1=" + PROMPT, "ENV=", "HISTFILE=/dev/null"},
                p.shell->args);
  ASSERT_TRUE(prompt_after(s, 0)) << s.raw;
  s.send(command + "\r");
  ASSERT_TRUE(s.wait_text(6, 12, "Videos")) << s.raw;
  s.send("c");
  ASSERT_TRUE(s.wait_text(10, 20, "Add a Customer"));
  s.settle();
  for (int round = 1; round <= ROUNDS; ++round) {
    const std::size_t before_stop = s.raw.size();
    s.send("\x1a");
    ASSERT_TRUE(prompt_after(s, before_stop)) << "round " << round << ": the shell did not get the terminal back";
    ASSERT_TRUE(s.wait_for([&] { return s.text(10, 20, 14) != "Add a Customer"; }))
        << "round " << round << ": the program's screen stayed while it was stopped";
    s.send("fg\r");
    ASSERT_TRUE(s.wait_text(10, 20, "Add a Customer")) << "round " << round << ": fg did not bring the screen back";
    ASSERT_TRUE(s.wait_text(6, 12, "Videos")) << "round " << round;
    s.settle(50);
  }
  // The keys work as before; what was typed is stored, and the program
  // ends with status 0 to the wrapper and the shell.
  s.send("a");
  ASSERT_TRUE(s.wait_text(5, 10, "Account Name"));
  s.send("SMITH\r");
  ASSERT_TRUE(s.wait_text(6, 10, "Full Name"));
  const std::size_t before_end = s.raw.size();
  for (int i = 0; i < 3 && s.raw.find(PROMPT, before_end) == std::string::npos; ++i) {
    s.send("\x1b");
    s.settle(200);
  }
  ASSERT_TRUE(prompt_after(s, before_end)) << "the program did not end";
  const std::size_t before_status = s.raw.size();
  s.send("echo status=$?\r");
  EXPECT_TRUE(s.wait_for([&] { return s.raw.find("status=0", before_status + 16) != std::string::npos; }))
      << s.raw.substr(before_status);
  s.send("exit\r");
  EXPECT_EQ(s.wait_exit(), 0);
  const std::vector<unsigned char> data = read_file(dir.path() + "/customer.dat");
  EXPECT_NE(std::string(data.begin(), data.end()).find("SMITH"), std::string::npos) << "stored after the rounds";
}

INSTANTIATE_TEST_SUITE_P(EachShell, Suspend,
                         testing::Values(started{&SHELLS[0], true}, started{&SHELLS[1], true},
                                         started{&SHELLS[2], true}, started{&SHELLS[0], false},
                                         started{&SHELLS[1], false}, started{&SHELLS[2], false}),
                         name_of);

}  // namespace
