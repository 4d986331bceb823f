#include "app/utils/string_utils.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace siteshelper::utils {
namespace {

struct DomainCase {
  std::string_view address;
  std::string_view domain;
};

void expect_domains(std::initializer_list<DomainCase> cases) {
  for (const DomainCase& c : cases) {
    EXPECT_EQ(StringUtils::get_url_domain(c.address), c.domain) << "address: " << c.address;
  }
}

TEST(GetUrlDomain, NoValueOrEmpty) {
  EXPECT_EQ(StringUtils::get_url_domain(std::nullopt), "");
  expect_domains({{"", ""}, {"   ", ""}, {"//", ""}, {"https://", ""}, {"https:///x", ""}});
}

TEST(GetUrlDomain, FullAddresses) {
  expect_domains({
      {"https://example.org", "example.org"},
      {"https://example.org/", "example.org"},
      {"https://User@WWW.Example.org:8443/a?b#c", "www.example.org"},
      {"http://user:pass@host.example:80/p", "host.example"},
      {"http://a@b@c.example/", "c.example"},  // userinfo ends at the last '@'
      {"HTTPS://EXAMPLE.ORG", "example.org"},
      {"svn+ssh://repo.example/trunk", "repo.example"},
      {"https://example.org?q=1", "example.org"},
      {"https://example.org#frag", "example.org"},
      {"https://example.org:/x", "example.org"},      // empty port
      {"https://example.org/a b\\c", "example.org"},  // the path is not examined
      {"  https://example.org/\n", "example.org"},
      {"https://192.168.0.1:8080/", "192.168.0.1"},
      {"https://my_site.example", "my_site.example"},
  });
}

TEST(GetUrlDomain, WithoutScheme) {
  expect_domains({
      {"example.org", "example.org"},
      {"Example.ORG/path?q", "example.org"},
      {"//example.org/x", "example.org"},
      {"//user:pass@host.example", "host.example"},
      {"user@example.org/x", "example.org"},
      {"localhost:8080", "localhost"},
      {"example.org:8080/x", "example.org"},
      {"1.2.3.4:80", "1.2.3.4"},
      {"/path/only", ""},
      {"?q=1", ""},
      {"#top", ""},
  });
}

TEST(GetUrlDomain, SchemeWithoutAuthority) {
  expect_domains({
      {"mailto:someone@example.org", ""},
      {"mailto:", ""},
      {"user:pass@host.example", ""},  // reads as scheme "user"
      {"http:example.org", ""},
      {"http:/example.org", ""},
      {"urn:isbn:0451450523", ""},
  });
}

TEST(GetUrlDomain, TrailingDotAndLabels) {
  std::string label63(63, 'a');
  std::string label64(64, 'a');
  // 4 labels of 63 and dots: 255 characters; 3 labels of 63 plus one of 61: 253.
  std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  std::string host254 = host253 + "b";
  expect_domains({
      {"example.org.", "example.org"},
      {"https://example.org./x", "example.org"},
      {"example.org..", ""},
      {".example.org", ""},
      {"a..b", ""},
      {".", ""},
      {label63 + ".example", label63 + ".example"},
      {label64 + ".example", ""},
      {host253, host253},
      {host253 + ".", host253},
      {host254, ""},
  });
}

TEST(GetUrlDomain, Ipv6Literals) {
  expect_domains({
      {"[::1]:80", "::1"},
      {"[::1]", "::1"},
      {"http://[2001:DB8::1]/x", "2001:db8::1"},
      {"http://u@[::ffff:1.2.3.4]:443", "::ffff:1.2.3.4"},
      {"http://[::1", ""},
      {"http://[]/", ""},
      {"http://[::1]x/", ""},
      {"http://[::1]:port/", ""},
      {"http://[12345::]/", ""},
      {"http://[fe80::1%25eth0]/", ""},  // zone identifiers are refused
      {"http://[v1.future]/", ""},
      {"::1", ""},  // unbracketed
  });
}

TEST(GetUrlDomain, RefusedHosts) {
  expect_domains({
      {"http://exa mple.org/", ""},
      {"http://example.org\\@evil.example/", ""},  // no guessing about backslashes
      {"http:\\\\example.org\\", ""},
      {"http://ex%41mple.org/", ""},
      {"http://ex\tample.org/", ""},
      {std::string_view("http://ex\0ample.org/", 20), ""},
      {"http://ex\x7f"
       "ample.org/",
       ""},
      {"http://b\xc3\xbc"
       "cher.example/",
       ""},  // non-ASCII: use the xn-- form
      {"http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://host+name.example/", ""},
      {"http://example.org:65536/", ""},
      {"http://example.org:65535/", "example.org"},
      {"http://example.org:0000000000000000000080/", "example.org"},
      {"http://example.org:8a/", ""},
      {"http://example.org:-1/", ""},
      {"http://example.org:80:80/", ""},
      {"http://@/", ""},
  });
}

// The one UTF-8 decoder: the library's validity check, the pickle codec's, repr()'s and the
// message quoting all go through it, so each rule it keeps is a rule for all of them.
TEST(Utf8, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string_view text;
    std::size_t length;  // surrogates refused
    std::size_t with_surrogates;
    std::uint32_t code_point;  // when length or with_surrogates is not 0
  };
  const Case cases[] = {
      {"a", 1, 1, 'a'},
      {"\xc3\xa9", 2, 2, 0xe9},
      {"\xe2\x82\xac", 3, 3, 0x20ac},
      {"\xf4\x8f\xbf\xbf", 4, 4, 0x10ffff},
      {"\xed\xa0\x80", 0, 3, 0xd800},  // a lone surrogate: text of Python's, not UTF-8
      {"\xc0\x80", 0, 0, 0},           // overlong
      {"\xe0\x9f\xbf", 0, 0, 0},       // overlong
      {"\xf4\x90\x80\x80", 0, 0, 0},   // past U+10FFFF
      {"\xe2\x82", 0, 0, 0},           // cut short
      {"\xc3"
       "a",
       0, 0, 0},  // not a continuation byte
      {"\x80", 0, 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_hex(c.text));
    std::uint32_t cp = 0;
    EXPECT_EQ(utf8_sequence_length(c.text, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.code_point);
    }
    cp = 0;
    EXPECT_EQ(utf8_sequence_length(c.text, cp, Surrogates::kAllow), c.with_surrogates);
    if (c.with_surrogates != 0) {
      EXPECT_EQ(cp, c.code_point);
    }
    EXPECT_EQ(is_valid_utf8(c.text), c.length == c.text.size());
  }
}

// is_valid_utf8() skips ASCII eight bytes at a time: a bad byte anywhere in or after a run,
// and a sequence that straddles a run's end, are judged as alone.
TEST(Utf8, ValidityDoesNotDependOnWherePlainRunsEnd) {
  for (std::size_t prefix = 0; prefix <= 17; ++prefix) {
    const std::string ascii(prefix, 'x');
    SCOPED_TRACE(prefix);
    EXPECT_TRUE(is_valid_utf8(ascii + "\xe2\x82\xac" + ascii));
    EXPECT_FALSE(is_valid_utf8(ascii + "\xe2\x82" + ascii));
    EXPECT_FALSE(is_valid_utf8(ascii + "\xed\xa0\x80"));
    EXPECT_FALSE(is_valid_utf8(ascii + "\xff" + ascii));
  }
}

}  // namespace
}  // namespace siteshelper::utils
