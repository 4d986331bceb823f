// Test helpers for starting programs: the tool, python3, a server.
//
// run_program() runs a program directly (no shell, so arguments need no quoting) with the
// given stdin, and returns its exit status and everything it wrote. It waits for the program:
// nothing is left running.
#ifndef TESTS_SUPPORT_PROCESS_H_
#define TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sites_test {

struct Program {
  std::filesystem::path path;
  std::vector<std::string> args;  // after argv[0], which is `path`
  std::string input;              // all of stdin
  // Where stdout goes instead of being captured (e.g. /dev/full); ProgramRun::out stays empty.
  std::optional<std::filesystem::path> stdout_file;
  // NAME=VALUE entries: the whole environment, or with inherit_env, this process's
  // environment with these set on top.
  std::vector<std::string> env;
  bool inherit_env = false;
  // In a session of its own the program has no controlling terminal to prompt on.
  bool new_session = true;
  std::optional<long> address_space_mb;  // RLIMIT_AS (not under AddressSanitizer)
  std::optional<uid_t> uid;              // run as this user and its own group; needs root
  std::optional<mode_t> umask;
};

struct ProgramRun {
  int status = -1;  // exit status; -1 when the program died by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

ProgramRun run_program(const Program& program);

// This process's ASAN_OPTIONS and UBSAN_OPTIONS entries, to hand on to a program run with an
// environment of its own.
std::vector<std::string> sanitizer_env();

// The python3 found at configure time, or nullopt.
std::optional<std::string> python3();
// Whether python3 is there and can import `module` (e.g. "cryptography.fernet").
bool python_has(const std::string& module);
// Runs python3 with `args` and `input` on stdin and returns its stdout; throws
// std::runtime_error with its stderr when it exits non-zero.
std::string run_python(const std::vector<std::string>& args, const std::string& input = {});

// The null-terminated pointer array that exec and spawn take, pointing into `texts`, which
// must outlive it.
inline std::vector<char*> exec_array(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace sites_test

#endif  // TESTS_SUPPORT_PROCESS_H_
