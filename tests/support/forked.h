// Children forked from a process whose other threads keep running, as a host's pre-fork
// workers are: each runs a piece of work and must finish within a deadline. A child that
// has not finished by then is killed (SIGKILL) and reported, so a hang fails the test instead
// of stopping it; nothing is left running.
#ifndef TESTS_SUPPORT_FORKED_H_
#define TESTS_SUPPORT_FORKED_H_

#include <chrono>
#include <functional>
#include <string>

namespace sites_test {

struct ForkedRun {
  int finished = 0;  // exited with 0
  int failed = 0;    // exited otherwise, or died by a signal before the deadline
  int hung = 0;      // still running at the deadline: killed
  // One line per child that did not exit with 0: how it ended.
  std::string report;

  bool all_finished() const { return failed == 0 && hung == 0; }
};

// Forks `children` children, `gap` apart, while this process's other threads go on. Each
// child runs `work` and exits with what it returns (an exception: exit 99) through _exit, so
// no exit handler of this process runs there. Waits until every child has ended or `deadline`
// has passed since the last fork, then kills and reaps whichever is still running.
ForkedRun fork_children(int children, std::chrono::microseconds gap,
                        std::chrono::milliseconds deadline, const std::function<int()>& work);

// Runs `before` in a forked child, then `meanwhile` here while the child waits, then `after`
// in the child; each child step returns 0 to go on (anything else ends the child with that
// code; an exception: 99). Returns how the child ended: "exit N", "killed by signal N", or
// "still running after N ms, killed" once `deadline` has passed.
std::string child_around(const std::function<int()>& before, const std::function<void()>& meanwhile,
                         const std::function<int()>& after,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace sites_test

#endif  // TESTS_SUPPORT_FORKED_H_
