// Reading secrets (cookies, API keys, tokens) without putting them on the command line,
// where shell history and the process list would keep them.
#ifndef SITESCTL_SECRET_INPUT_H_
#define SITESCTL_SECRET_INPUT_H_

#include <string>

namespace sitesctl {

// Asks on the controlling terminal with echo off and returns the line typed (without its
// newline). Throws CommandError when there is no terminal or the prompt is cancelled.
std::string prompt_secret(const std::string& prompt);

// Reads the next line of standard input, without its line ending. Throws CommandError at the
// end of input; `what` names the secret for the message.
std::string read_secret_line(const std::string& what);

}  // namespace sitesctl

#endif  // SITESCTL_SECRET_INPUT_H_
