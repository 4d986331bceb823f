/*
 * Starts a child with fork and exec, its standard streams bound to files rather than pipes, so a
 * child with much output never blocks on a full pipe and the parent can wait first and read
 * afterwards. The parent builds all argument and environment strings before the fork, because the
 * child must not allocate between fork and exec. A setup step that fails in the child shows up as
 * exit status 125, 126 or 127. The Python helpers go through the same call.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace sites_test {
namespace {

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// An inherited variable that the program also sets is dropped, since with a name given twice it is
// up to the reader which value wins. With PATH=/a inherited and PATH=/b in `env`, the child gets
// PATH=/b alone.
std::vector<std::string> environment_of(const Program& program) {
  if (!program.inherit_env) return program.env;
  std::set<std::string> overridden;
  for (const std::string& entry : program.env) overridden.insert(name_of(entry));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (overridden.count(name_of(*e)) == 0) env.emplace_back(*e);
  }
  env.insert(env.end(), program.env.begin(), program.env.end());
  return env;
}

// The child's side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const Program& program, const char* in, const char* out, const char* err,
                         char** argv, char** envp) {
  // Opened before any change of user below, so the files need only be accessible to the user
  // running the tests.
  const int fds[3] = {::open(in, O_RDONLY), ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600),
                      ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600)};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] < 0 || ::dup2(fds[target], target) < 0) ::_exit(126);
  }
  if (program.new_session) ::setsid();
  if (program.umask) ::umask(*program.umask);
  if (program.address_space_mb) {
    // Megabytes to bytes: 512 << 20 is 536870912. The hard limit is lowered too, so an
    // unprivileged program cannot raise it again.
    const rlim_t bytes = static_cast<rlim_t>(*program.address_space_mb) << 20;
    const rlimit cap{bytes, bytes};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(126);
  }
  if (program.uid) {
    // Groups go first: once setuid has given up root, setgroups and setgid would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*program.uid) != 0 ||
        ::setuid(*program.uid) != 0) {
      ::_exit(125);
    }
  }
  ::execve(program.path.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

ProgramRun run_program(const Program& program) {
  TempDir io;
  write_file(io / "in", program.input);
  const std::string in = (io / "in").string(), err = (io / "err").string();
  const std::string out =
      program.stdout_file ? program.stdout_file->string() : (io / "out").string();
  std::vector<std::string> argv_text = {program.path.string()};
  argv_text.insert(argv_text.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv = exec_array(argv_text);
  std::vector<std::string> env_text = environment_of(program);
  std::vector<char*> envp = exec_array(env_text);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) become(program, in.c_str(), out.c_str(), err.c_str(), argv.data(), envp.data());
  int raw = 0;
  // A signal handled in this process can interrupt the wait; giving up then would leave the child
  // unreaped.
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  ProgramRun run;
  if (WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) run.signal = WTERMSIG(raw);
  if (!program.stdout_file) run.out = read_file(io / "out");
  run.err = read_file(io / "err");
  return run;
}

std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=")) {
      env.push_back(entry);
    }
  }
  return env;
}

std::optional<std::string> python3() {
  std::string path = SITES_PYTHON3;
  if (path.empty()) return std::nullopt;
  return path;
}

bool python_has(const std::string& module) {
  const auto py = python3();
  if (!py) return false;
  Program program;
  program.path = *py;
  program.args = {"-c", "import " + module};
  program.inherit_env = true;
  // A failed import makes the interpreter exit with 1, and death by a signal leaves -1; both read
  // as false.
  return run_program(program).status == 0;
}

std::string run_python(const std::vector<std::string>& args, const std::string& input) {
  const auto py = python3();
  if (!py) throw std::runtime_error("no python3");
  Program program;
  program.path = *py;
  program.args = args;
  program.input = input;
  program.inherit_env = true;
  const ProgramRun run = run_program(program);
  if (run.status != 0) throw std::runtime_error("python3 failed: " + run.err);
  return run.out;
}

}  // namespace sites_test
