/*
 * Carries what the commands print: it masks secrets, turns values into cells, lays out tables and
 * moves the bytes to descriptor 1. While a StandardOutput lives, std::cout fills its buffer, and
 * drain() empties it when it is full, flushed or destroyed. The first write error is kept in that
 * object, and flush_standard_output() finds it through a file-wide pointer, so one such object
 * should live at a time.
 */
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "data_formats.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::utils::Value;

constexpr std::array<std::string_view, 3> kSecretFields = {"cookie", "apikey", "token"};

// The match is exact and case-sensitive, and a key that is not text is never secret.
bool is_secret_field(const Value& key) {
  const std::string* name = key.str_ptr();
  return name != nullptr &&
         std::find(kSecretFields.begin(), kSecretFields.end(), *name) != kSecretFields.end();
}

// Columns are measured in code points, so that non-ASCII names stay lined up.
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is the bytes C3 A9 and
    // counts as one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void print_row(std::ostream& out, const std::vector<std::string>& row,
               const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    line += row[i];
    // The last cell gets no padding, so lines have no trailing spaces. The subtraction relies on
    // `widths` covering every cell, which holds for rows no longer than the header.
    if (i + 1 < row.size()) line.append(widths[i] - display_width(row[i]) + 2, ' ');
  }
  out << line << '\n';
}

StandardOutput* current_output = nullptr;
bool failure_told = false;

}  // namespace

StandardOutput::StandardOutput() {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  previous_ = std::cout.rdbuf(this);
  current_output = this;
  failure_told = false;
}

StandardOutput::~StandardOutput() {
  // Buffered bytes must go out before std::cout gets its old buffer back, since this one is about
  // to disappear.
  drain();
  std::cout.rdbuf(previous_);
  current_output = nullptr;
}

bool StandardOutput::drain() {
  const char* at = pbase();
  bool written = true;
  while (at < pptr()) {
    const ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
    // An interrupted write is tried again; a partial one moves `at` forward, and the loop sends
    // the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only the first error is kept. A write that returns 0 sets no errno, so EIO stands in for
      // it.
      if (error_ == 0) error_ = n < 0 ? errno : EIO;
      written = false;
      break;
    }
    at += n;
  }
  // What could not be written is dropped: the stream is in error from here on.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return written;
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  // Called with eof, there is no character to store and the call is only a flush; not_eof() gives
  // a result that does not read as failure. After a drain the buffer is empty, so a real character
  // always fits.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int StandardOutput::sync() { return drain() ? 0 : -1; }

std::string flush_standard_output() {
  std::cout.flush();
  const int error = current_output != nullptr ? current_output->error() : 0;
  if ((std::cout.good() && error == 0) || failure_told) return "";
  failure_told = true;
  return std::string("cannot write to standard output") +
         (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) + " (write error)";
}

Value mask_secrets(const Value& record, bool show) {
  if (show) return record;
  Value copy = Value::new_dict();
  for (const auto& [key, value] : record.as_dict()) {
    // An entry without a value keeps None instead of "***", so the output still tells an unset
    // secret from a hidden one.
    copy.as_dict().set(key, is_secret_field(key) && !value.is_none() ? Value("***") : value);
  }
  return copy;
}

std::string cell(const Value& value) {
  if (value.is_none()) return "-";
  if (const std::string* text = value.str_ptr()) return *text;
  // Only as much as the table shows is written, however large the value.
  return to_json_prefix(value, kMaxShownBytes);
}

void print_table(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& raw_rows) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(raw_rows.size());
  for (const auto& raw : raw_rows) {
    std::vector<std::string>& row = rows.emplace_back();
    // Cells are cut and escaped before they are measured, since escaping changes their length and
    // the columns must fit what is printed.
    for (const std::string& text : raw) row.push_back(terminal_safe(text));
  }
  std::vector<std::size_t> widths(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) widths[i] = display_width(header[i]);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  }
  print_row(out, header, widths);
  for (const auto& row : rows) print_row(out, row, widths);
}

}  // namespace sitesctl
