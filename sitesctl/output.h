// Output shared by the commands: secret masking, table cells and tables.
#ifndef SITESCTL_OUTPUT_H_
#define SITESCTL_OUTPUT_H_

#include <ostream>
#include <string>
#include <vector>

#include "app/utils/value/value.h"

namespace sitesctl {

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
