// Output shared by the commands: standard output and its write errors, secret masking, table
// cells and tables.
#ifndef SITESCTL_OUTPUT_H_
#define SITESCTL_OUTPUT_H_

#include <array>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/utils/value/value.h"

namespace sitesctl {

// While one lives, std::cout writes through it straight to descriptor 1. It keeps the reason
// of the first write that failed: stdio keeps only that one failed, and by the end of the run
// errno holds whatever a later call left there.
class StandardOutput : public std::streambuf {
 public:
  StandardOutput();
  ~StandardOutput() override;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;

  // The errno of the first failed write; 0 when none failed.
  int error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();

  std::array<char, 1 << 16> buffer_{};
  int error_ = 0;
  std::streambuf* previous_ = nullptr;
};

// Flushes std::cout and returns, the first time it is asked after a write failed, what to
// tell: "cannot write to standard output: REASON (write error)". Empty when everything was
// written, or when it was already told.
std::string flush_standard_output();

// A copy of the mapping `record` in which the cookie, apikey and token entries that hold a
// value read "***". The mapping itself is left alone (it may be a definition the helper
// holds). With `show` true, `record` is returned as it is.
siteshelper::utils::Value mask_secrets(const siteshelper::utils::Value& record, bool show);

// A value in a table cell: text as it is, no value as "-", anything else as compact JSON,
// cut after what a cell shows.
std::string cell(const siteshelper::utils::Value& value);

// Left-aligned columns two spaces apart, under a header row. Every cell is shown through
// terminal_safe(): cut to kMaxShownBytes, with controls escaped.
void print_table(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows);

}  // namespace sitesctl

#endif  // SITESCTL_OUTPUT_H_
