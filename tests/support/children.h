// Work run in several child processes started together, each handing numbers back to the
// parent through a pipe: the allowed visits of processes sharing one site's limits.
#ifndef TESTS_SUPPORT_CHILDREN_H_
#define TESTS_SUPPORT_CHILDREN_H_

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace sites_test {

// Runs `work` in `n` child processes, started together once all are forked; each child writes
// the numbers work() returns to a pipe. Returns them, one vector per child.
inline std::vector<std::vector<double>> numbers_from_children(
    int n, const std::function<std::vector<double>()>& work) {
  int go[2];
  EXPECT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::close(go[1]);
      char byte = 0;
      static_cast<void>(::read(go[0], &byte, 1));  // end of file: every child is there
      int status = 0;
      try {
        for (double t : work()) {
          if (::write(fds[1], &t, sizeof t) != sizeof t) status = 3;
        }
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::vector<double>> all;
  for (auto [pid, fd] : children) {
    std::vector<double>& numbers = all.emplace_back();
    double t = 0;
    while (::read(fd, &t, sizeof t) == sizeof t) numbers.push_back(t);
    ::close(fd);
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
  }
  return all;
}

}  // namespace sites_test

#endif  // TESTS_SUPPORT_CHILDREN_H_
