// Leaving a tool's process without tearing down what it built.
//
// A loaded catalogue takes longer to free, node by node, than the operating system takes
// to drop the whole address space; a tool that is done has no use for that walk. What it
// must still do is get its output out and say so when that failed.
#ifndef SITESHELPER_UTILS_PROCESS_EXIT_H_
#define SITESHELPER_UTILS_PROCESS_EXIT_H_

#include <string_view>

namespace siteshelper::utils {

// Flushes std::cout and stdout (then std::cerr and stderr) and ends the process with
// `code`, running no destructors and no atexit handlers. When the output could not be
// written (a full disk, a closed pipe, /dev/full), prints "<program>: cannot write to
// standard output: <reason>" to stderr and exits with 1 instead of a `code` of 0.
// Under AddressSanitizer the process ends through std::exit instead, so that the leak
// checker still runs at exit.
[[noreturn]] void exit_without_teardown(int code, std::string_view program);

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_PROCESS_EXIT_H_
