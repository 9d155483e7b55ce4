// The program's two options, run as a shell would run it with its output
// in a pipe: no terminal, so anything past the options would fail loudly.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// One run's result; run_program returns it default-built (status -1, both streams empty) when a
// pipe cannot be made.
struct outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Reads until end of file or an error, then closes fd; end of file comes only once every write end
// of the pipe is closed.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// Runs the program in dir with standard input from /dev/null and standard
// output into a pipe, or into the file stdout_file when one is given.
outcome run_program(const std::string& dir, const std::vector<std::string>& args, const char* stdout_file = nullptr) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  // In the child, standard input is /dev/null and output goes to a pipe or file, so none of the
  // program's standard streams is a terminal.
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (stdout_file != nullptr) {
      // The file is opened without O_CREAT, so it must already exist, as /dev/full does.
      dup2(open(stdout_file, O_WRONLY), 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // 126 and 127 mark a failed chdir or execv, apart from the statuses 0, 1 and 2 the tests
    // expect of the program.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>("videoshop")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VIDEOSHOP_BINARY, argv.data());
    _exit(127);
  }
  // The parent's copies of the write ends must be closed first, or read_all would never see end of
  // file and would block after the child exits.
  close(out[1]);
  close(err[1]);
  outcome o;
  o.out = read_all(out[0]);
  o.err = read_all(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A run ended by a signal gives -1, so a crash can never pass for an expected status.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Names other than . and .. in dir, empty when it cannot be opened; the tests compare it only with
// an empty list, so readdir's order does not matter.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

using Options = testing::Test;

TEST_F(Options, HelpAndVersionPrintToStandardOutputAndLeaveTheDirectoryAlone) {
  temp_dir dir;
  const outcome help = run_program(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind at position 0 returns 0 only when the output starts with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: videoshop", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.back(), '\n');
  EXPECT_EQ(help.err, "");

  const outcome version = run_program(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  // VIDEOSHOP_VERSION is a string literal joined into the expected line at compile time.
  EXPECT_EQ(version.out, "videoshop " VIDEOSHOP_VERSION "\n");
  EXPECT_EQ(version.err, "");

  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << "no data file is created";
}

TEST_F(Options, DashHIsHelpAndTheFirstOptionWins) {
  temp_dir dir;
  const outcome h = run_program(dir.path(), {"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, run_program(dir.path(), {"--help"}).out);
  // With a directory argument in front, --version comes before --help, so only the version is
  // printed, status 0, and no shop files are made.
  const outcome o = run_program(dir.path(), {"shop", "--version", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "videoshop " VIDEOSHOP_VERSION "\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST_F(Options, AnUnknownOptionWinsOverHelpAndVersion) {
  // The unknown option is first, last, or after a directory, and each time it wins: status 2 with
  // nothing on standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus", "--help"}, {"--help", "--bogus"}, {"shop", "-x", "--version"}}) {
    temp_dir dir;
    const outcome o = run_program(dir.path(), args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err.rfind("videoshop: unknown option '", 0), 0u) << o.err;
  }
}

TEST_F(Options, AnyOtherArgumentIsRefusedWithAUsageLineAndStatus2) {
  // Beside --help or --version, a second directory is refused all the same.
  const std::vector<std::vector<std::string>> refused = {
      {"--frobnicate"}, {"-V"}, {"-x", "shop"},          {"one", "two"},
      {"--helpme"},     {""},   {"--version", "a", "b"}, {"a", "b", "--help"},
      {"-h", "a", "b"}};
  for (const auto& args : refused) {
    // A fresh directory for each case, so any file left behind is pinned on that case's arguments.
    temp_dir dir;
    const outcome o = run_program(dir.path(), args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err.rfind("videoshop: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("\nUsage: videoshop [DIR]"), std::string::npos) << o.err;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << args[0] << ": nothing may be created";
  }
}

TEST_F(Options, ADirectoryIsNotCreatedWithoutATerminal) {
  temp_dir dir;
  // Without a terminal the start-up refuses, which shows it was reached,
  // and it refuses before the shop's directory is made.
  const outcome plain = run_program(dir.path(), {});
  // Failing exactly as the run without an argument does, status 1 and the same message, shows that
  // naming a directory created nothing before the terminal check.
  const outcome with_dir = run_program(dir.path(), {"shop"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(with_dir.status, plain.status);
  EXPECT_EQ(with_dir.err, plain.err);
  EXPECT_NE(with_dir.err.find("must be a terminal"), std::string::npos) << with_dir.err;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST_F(Options, OutputThatCannotBeWrittenIsAFailure) {
  temp_dir dir;
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const char* option : {"--help", "--version"}) {
    // Writes to /dev/full fail with ENOSPC; the program must report that and exit 1 instead of 0.
    const outcome o = run_program(dir.path(), {option}, "/dev/full");
    EXPECT_EQ(o.status, 1) << option;
    EXPECT_EQ(o.err, "videoshop: cannot write to standard output: No space left on device\n") << option;
  }
}

}  // namespace
