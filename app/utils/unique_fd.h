// A file descriptor closed when it goes out of scope.
#ifndef SITESHELPER_UTILS_UNIQUE_FD_H_
#define SITESHELPER_UTILS_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace siteshelper::utils {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_UNIQUE_FD_H_
