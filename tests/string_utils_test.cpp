#include "app/utils/string_utils.h"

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

}  // namespace
}  // namespace siteshelper::utils
