/*
 * Pushes buffered output out in a fixed order, std::cout before stdout, because a synchronised
 * std::cout hands its bytes to the C stream, and folds a failure of either into the message and
 * the exit code.
 */
#include "app/utils/process_exit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define SITES_LEAK_CHECKED_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SITES_LEAK_CHECKED_EXIT 1
#endif
#endif

namespace siteshelper::utils {

void exit_without_teardown(int code, std::string_view program) {
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout.good();
  // The call stands left of || so that stdout is flushed even when std::cout has already failed.
  failed = std::fflush(stdout) != 0 || failed;
  failed = std::ferror(stdout) != 0 || failed;
  if (failed) {
    const int error = errno;
    const std::string reason = error != 0 ? std::strerror(error) : "write error";
    std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n",
                 static_cast<int>(program.size()), program.data(), reason.c_str());
    if (code == 0) code = 1;
  }
  std::cerr.flush();
  std::fflush(stderr);
#if defined(SITES_LEAK_CHECKED_EXIT)
  std::exit(code);
#else
  std::_Exit(code);
#endif
}

}  // namespace siteshelper::utils
