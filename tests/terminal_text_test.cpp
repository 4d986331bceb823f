/*
 * Checks how text is made fit to show on a terminal: which bytes are escaped, where long text is
 * cut, and how hex digits are written.
 */
#include "app/utils/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/utils/string_utils.h"

namespace siteshelper::utils {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

TEST(Quoted, EscapesWhatCouldSteerATerminalAndKeepsOtherText) {
  // Some inputs are split in two because a hex escape takes every hex digit that follows: "\x9b31"
  // would be one escape. The bytes c2 9b decode to U+009B and are shown by code point, while bytes
  // that are not UTF-8 are shown one by one.
  const QuoteCase cases[] = {
      {"plain", "example.org", "\"example.org\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"C0 control and DEL", "a\x01\x1b[2J\x7f", "\"a\\x01\\x1b[2J\\x7f\""},
      {"line break", "a\nb", "\"a\\x0ab\""},
      {"C1 control",
       "a\xc2\x9b"
       "31m",
       "\"a\\u009b31m\""},
      {"bidirectional override",
       "a\xe2\x80\xae"
       "b",
       "\"a\\u202eb\""},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "\"a\\u2028b\""},
      {"not UTF-8", "a\xff\xc3", "\"a\\xff\\xc3\""},
      {"UTF-8 kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"empty", "", "\"\""},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_text(c.text), c.quoted);
  }
}

TEST(Quoted, CutsLongTextAtTheBoundWithoutSplittingACharacter) {
  // The bound counts the input's bytes; the quotes and the dots come on top.
  const std::string bound(kMaxQuotedBytes, 'a');
  EXPECT_EQ(quoted_text(bound), "\"" + bound + "\"");
  EXPECT_EQ(quoted_text(bound + "b"), "\"" + bound + "...\"");
  // A two-byte character that starts at the last byte within the bound is shown whole.
  const std::string almost(kMaxQuotedBytes - 1, 'a');
  EXPECT_EQ(quoted_text(almost + "\xc3\xa9" + "zz"), "\"" + almost + "\xc3\xa9...\"");
}

TEST(TerminalSafe, LeavesQuotesAndKeepsBreaksOnlyInMessages) {
  EXPECT_EQ(terminal_safe("say \"hi\"\n", 80), "say \"hi\"\\x0a");
  EXPECT_EQ(terminal_safe("abcdef", 3), "abc...");
  // printable_message() keeps the line break but still escapes ESC, whereas terminal_safe() turns
  // the break into \x0a.
  EXPECT_EQ(printable_message("line one\nline\x1b two"), "line one\nline\\x1b two");
}

TEST(Hex, LowerCaseFixedWidth) {
  std::string out = "0x";
  append_hex(out, 0xab, 2);
  EXPECT_EQ(out, "0xab");
  out.clear();
  append_hex(out, 0x9b, 4);
  append_hex(out, 0x0123456789abcdefULL, 16);
  append_hex(out, 0x1234, 2);  // only the low digits
  EXPECT_EQ(out, "009b0123456789abcdef34");
  // The length is given because the literal begins with a NUL, which would otherwise end the view
  // at once.
  EXPECT_EQ(to_hex(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(to_hex(""), "");
}

}  // namespace
}  // namespace siteshelper::utils
