// Leaving a process without teardown still gets the output out, and reports when it
// could not (the test runs each case in a child process, as a death test).
#include "app/utils/process_exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using siteshelper::utils::exit_without_teardown;
using testing::ExitedWithCode;

TEST(ProcessExitDeathTest, FlushesTheOutputAndKeepsTheCode) {
  sites_test::TempDir dir;
  // Both the child and the parent use this path, so it is fixed before the child starts and read
  // back after the child has ended.
  const std::string out = (dir.path() / "out.txt").string();
  // Redirecting inside the statement touches only the child's stdout. The pattern "^$" demands an
  // empty stderr, so a flush that works must report nothing. A failed freopen aborts, which is no
  // exit with code 3 and fails the test.
  EXPECT_EXIT(
      {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::abort();
        std::cout << "from C++ ";
        std::printf("and from C");
        exit_without_teardown(3, "tool");
      },
      ExitedWithCode(3), "^$");
  // Neither piece ends in a newline, so nothing here flushes them before the exit call; losing
  // either buffer or swapping their order changes this string.
  EXPECT_EQ(sites_test::read_file(out), "from C++ and from C");
}

TEST(ProcessExitDeathTest, AFailedWriteTurnsSuccessIntoFailure) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Lost output turns 0 into 1, while 4 already means failure and stays 4.
  for (int code : {0, 4}) {
    EXPECT_EXIT(
        {
          if (std::freopen("/dev/full", "w", stdout) == nullptr) std::abort();
          std::cout << "lost";
          exit_without_teardown(code, "tool");
        },
        ExitedWithCode(code == 0 ? 1 : code),
        "tool: cannot write to standard output: No space left on device");
  }
}

TEST(ProcessExitDeathTest, SitesctlReportsOutputItCouldNotWrite) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string tool = SITES_BINARY_DIR "/sitesctl/sitesctl";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "sitesctl not built";
  sites_test::Program program;
  program.path = tool;
  program.args = {"--version"};
  program.stdout_file = "/dev/full";
  program.inherit_env = true;
  const sites_test::ProgramRun run = sites_test::run_program(program);
  // Printing a version has no other reason to fail here, so status 1 stands for the lost output.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("sitesctl: cannot write to standard output"), std::string::npos)
      << run.err;
}

}  // namespace
