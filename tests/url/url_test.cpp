// What the conformance suite does not cover and the program relies on: the form serialiser,
// resolving console routes against a fixed origin, the checks made on download URLs, IDNA
// results outside the suite, and the API around the parser.
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include "tests/windows/wine.h"
#endif

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, SerialisesPairs) {
  struct Row {
    const char* name;
    Pairs pairs;
    const char* expected;
  } rows[] = {
      {"route", {{"user", "u-42"}, {"route", "/chat?room=a b"}},
       "user=u-42&route=%2Fchat%3Froom%3Da+b"},
      {"no pairs", {}, ""},
      {"empty name and value", {{"", ""}, {"a", ""}}, "=&a="},
      {"unreserved stay", {{"aZ09*-._", "~!'()"}}, "aZ09*-._=%7E%21%27%28%29"},
      {"separators encoded", {{"a&b=c", "+%"}}, "a%26b%3Dc=%2B%25"},
      {"UTF-8 bytes", {{"k", "\xED\x95\x9C \xC3\xA9"}}, "k=%ED%95%9C+%C3%A9"},
      {"controls", {{"k", std::string("\t\n\0", 3)}}, "k=%09%0A%00"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(base::form_urlencoded_serialize(r.pairs), r.expected) << r.name;
  }
}

// Console routes are checked by resolving them against a dummy origin and reading the path.
TEST(Url, RoutesResolveAgainstADummyOrigin) {
  struct Row {
    const char* route;
    const char* pathname;
    const char* search;
  } rows[] = {
      {"/chat/../mail", "/mail", ""},
      {"/mail?id=17", "/mail", "?id=17"},
      {"/a/./b/", "/a/b/", ""},
      {"/%2e%2E/x", "/x", ""},
      {"/../../x", "/x", ""},
      {"/a\\b", "/a/b", ""},
      {"/a b", "/a%20b", ""},
      {"/chat%2F..", "/chat%2F..", ""},
      {"/mail#top", "/mail", ""},
      {"//other.example/x", "//other.example/x", ""},  // the host is taken: it stays path
  };
  for (const Row& r : rows) {
    const auto url = base::parse_url(std::string("https://validate.pelm") + r.route);
    ASSERT_TRUE(url) << r.route;
    EXPECT_EQ(url->pathname(), r.pathname) << r.route;
    EXPECT_EQ(url->search(), r.search) << r.route;
  }
  EXPECT_EQ(base::parse_url("https://validate.pelm//other.example/x")->hostname(), "validate.pelm");
  EXPECT_EQ(base::parse_url("https://validate.pelm/chat/../mail")->path,
            std::vector<std::string>{"mail"});
}

// Download URLs are accepted only when they are already in their serialised form.
TEST(Url, SerialisationRevealsNonCanonicalDownloadUrls) {
  struct Row {
    const char* input;
    bool canonical;
  } rows[] = {
      {"https://files.example/a/b", true},
      {"https://files.example:8443/f.zip?x=1#y", true},
      {"https://u:p@files.example/f", true},
      {"HTTPS://files.example/a", false},
      {"https://FILES.example/a", false},
      {"https://files.example:443/a", false},
      {"https://files.example/a/./b", false},
      {"https://files.example/a/../b", false},
      {"https://files.example", false},
      {"https://files.example/a b", false},
      {" https://files.example/a", false},
      {"https://files.example\\a", false},
      {"https://0x7f.1/a", false},
  };
  for (const Row& r : rows) {
    const auto url = base::parse_url(r.input);
    ASSERT_TRUE(url) << r.input;
    EXPECT_EQ(url->href() == r.input, r.canonical) << r.input << " -> " << url->href();
  }
}

TEST(Url, ComponentsOfAnAbsoluteUrl) {
  const auto url = base::parse_url("https://u%20x:p@Files.Example:8443/a/b%20c/?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username, "u%20x");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "files.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->port_text(), "8443");
  EXPECT_EQ(url->host_port(), "files.example:8443");
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "b%20c", ""}));
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->href(), "https://u%20x:p@files.example:8443/a/b%20c/?q=1#frag");

  // The default port is dropped; an empty query and fragment stay in the href only.
  const auto plain = base::parse_url("http://h:80/?#");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->query, "");
  EXPECT_EQ(plain->search(), "");
  EXPECT_EQ(plain->hash(), "");
  EXPECT_EQ(plain->href(), "http://h/?#");

  const auto opaque = base::parse_url("mailto:a@b.example?subject=x");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->host);
  EXPECT_EQ(opaque->pathname(), "a@b.example");
  EXPECT_EQ(opaque->host_port(), "");
}

TEST(Url, RelativeParsingWithAParsedOrTextualBase) {
  const auto base_url = base::parse_url("https://h.example/dir/page?x#y");
  ASSERT_TRUE(base_url);
  EXPECT_EQ(base::parse_url("other", &*base_url)->href(), "https://h.example/dir/other");
  EXPECT_EQ(base::parse_url("?z", &*base_url)->href(), "https://h.example/dir/page?z");
  EXPECT_EQ(base::parse_url("", &*base_url)->href(), "https://h.example/dir/page?x");
  EXPECT_EQ(base::parse_url("//o.example", "https://h.example/")->href(), "https://o.example/");
  EXPECT_FALSE(base::parse_url("a", "not a url"));  // the base fails
  EXPECT_FALSE(base::parse_url("a"));
}

TEST(Url, IllFormedUtf8ReadsAsReplacementCharacter) {
  EXPECT_EQ(base::parse_url("http://h/\xFF?\xC3#\xE0\x80")->href(),
            "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(base::parse_url("http://\xFF/"));  // U+FFFD is no domain code point
}

// The conformance suite holds few IDNA cases; these pin down the flags.
TEST(Url, InternationalDomainNames) {
#ifdef _WIN32
  // Windows builds convert through IdnToAscii; Wine's IdnToAscii applies other rules (it maps ß to
  // ss, keeps "XN--" in capitals, lets ZWJ and bad Punycode through), so these rows hold on
  // Windows only.
  if (windows_test::under_wine()) GTEST_SKIP() << "Wine's IdnToAscii is not Windows'";
#endif
  struct Row {
    const char* input;
    const char* host;  // nullptr: failure
  } rows[] = {
      {"http://B\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},
      {"http://fa\xC3\x9F.de/", "xn--fa-hia.de"},       // nontransitional: ß stays
      {"http://\xE2\x91\xB5.example/", "(2).example"},  // no STD3 rules: mapped to "(2)"
      {"http://-x\xC3\xA9-.example/", "xn---x--cma.example"},  // no hyphen checks
      {"http://ab--\xC3\xA9.example/", "xn--ab---epa.example"},
      {"http://a\xE2\x80\x8D" "b.example/", nullptr},   // ZWJ outside its context
      {"http://\xD7\x90" "1a.example/", nullptr},       // bidi rule broken
      {"http://xn--a.example/", nullptr},               // bad Punycode
      {"http://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"http://\xC3\xA9.", "xn--9ca."},
  };
  for (const Row& r : rows) {
    const auto url = base::parse_url(r.input);
    if (r.host == nullptr) {
      EXPECT_FALSE(url) << r.input << " -> " << (url ? url->href() : "");
    } else {
      EXPECT_EQ(url ? url->hostname() : "(failure)", r.host) << r.input;
    }
  }
  // Without a DNS length check a long label is no error.
  std::string long_label;
  for (int i = 0; i < 70; ++i) long_label += "\xC3\xA9";
  const auto url = base::parse_url("http://" + long_label + ".example/");
  ASSERT_TRUE(url);
  EXPECT_GT(url->hostname().size(), 70u);
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(base::default_port("http"), 80);
  EXPECT_EQ(base::default_port("ws"), 80);
  EXPECT_EQ(base::default_port("https"), 443);
  EXPECT_EQ(base::default_port("wss"), 443);
  EXPECT_EQ(base::default_port("ftp"), 21);
  EXPECT_FALSE(base::default_port("file"));
  EXPECT_FALSE(base::default_port("HTTP"));
  EXPECT_FALSE(base::default_port("gopher"));
}

}  // namespace
