#include "tests/support/forked.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sites_test {
namespace {

constexpr std::chrono::milliseconds kPoll{2};

std::string ending(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

std::string killed_after(std::chrono::milliseconds deadline) {
  return "still running after " + std::to_string(deadline.count()) + " ms, killed";
}

// Waits for `pid` until `until`; then kills it. How it ended.
std::string reap(pid_t pid, std::chrono::steady_clock::time_point until,
                 std::chrono::milliseconds deadline) {
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return ending(status);
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return killed_after(deadline);
}

int run_step(const std::function<int()>& step) {
  try {
    return step();
  } catch (...) {
    return 99;
  }
}

}  // namespace

ForkedRun fork_children(int children, std::chrono::microseconds gap,
                        std::chrono::milliseconds deadline, const std::function<int()>& work) {
  std::vector<pid_t> running;
  for (int i = 0; i < children; ++i) {
    if (i != 0) std::this_thread::sleep_for(gap);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) ::_exit(run_step(work));
    running.push_back(pid);
  }
  ForkedRun run;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!running.empty() && std::chrono::steady_clock::now() < until) {
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) != *it) {
        ++it;
        continue;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        ++run.finished;
      } else {
        ++run.failed;
        run.report += "child " + std::to_string(*it) + ": " + ending(status) + "\n";
      }
      it = running.erase(it);
    }
    if (!running.empty()) std::this_thread::sleep_for(kPoll);
  }
  for (pid_t pid : running) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ++run.hung;
    run.report += "child " + std::to_string(pid) + ": " + killed_after(deadline) + "\n";
  }
  return run;
}

std::string child_around(const std::function<int()>& before, const std::function<void()>& meanwhile,
                         const std::function<int()>& after, std::chrono::milliseconds deadline) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int code = run_step(before);
    const char byte = 1;
    char answer = 0;
    if (code == 0 && (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &answer, 1) != 1))
      code = 98;
    ::_exit(code == 0 ? run_step(after) : code);
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  // The child's end of the pipe closes when it ends, so a child that fails early ends the wait.
  pollfd wait_for{ready[0], POLLIN, 0};
  if (::poll(&wait_for, 1, static_cast<int>(deadline.count())) == 1 &&
      ::read(ready[0], &byte, 1) == 1) {
    meanwhile();
    if (::write(go[1], &byte, 1) != 1) throw std::runtime_error("pipe write failed");
  }
  ::close(ready[0]);
  ::close(go[1]);
  return reap(pid, until, deadline);
}

}  // namespace sites_test
