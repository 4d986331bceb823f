// Progress of long work (a large pack or show) on stderr, only when stderr is a terminal:
// a pipe or a log file gets nothing. One line, rewritten in place and cleared at the end.
#ifndef SITESCTL_PROGRESS_H_
#define SITESCTL_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace sitesctl {

class Progress {
 public:
  // Work smaller than this finishes before a line would be worth reading.
  static constexpr std::size_t kMinBytes = 1 << 20;

  // `total` bytes of work called `what` ("reading defs.yaml"); nothing is shown when
  // stderr is no terminal or the work is small.
  Progress(std::string what, std::size_t total);
  // Work whose progress cannot be told: "sitesctl: <what>..." until it ends.
  static Progress phase(std::string what, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` bytes of `total` are done; redraws at most ten times a second.
  void update(std::size_t done);

  // The progress of the innermost live Progress, for readers that know where they are in
  // their input but not who is reading: a no-op when there is none.
  static void report(std::size_t done);

 private:
  Progress(std::string what, std::size_t total, bool percent);

  std::string what_;
  std::size_t total_;
  bool percent_ = true;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
  Progress* outer_;
};

}  // namespace sitesctl

#endif  // SITESCTL_PROGRESS_H_
