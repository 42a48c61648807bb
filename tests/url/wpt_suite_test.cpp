// The web-platform-tests URL suite, every case through tools/urlparse's --json line protocol.
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"
#include "tools/urlparse/usv_json.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The ten keys compared when neither side failed; .at() throws if either object lacks one.
constexpr const char* kAttributes[] = {"href",     "protocol", "username", "password", "host",
                                       "hostname", "port",     "pathname", "search",   "hash"};

// Cases known to fail, by input, with the reason. Empty: every case passes.
const std::map<std::string, std::string> kKnownFailures = {};

// A path that cannot be opened yields an empty string, which EveryCaseMatches asserts against.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs urlparse with `args`, feeding `input` on standard input; returns its standard output.
std::string run_urlparse(const std::string& args, const std::string& input) {
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's mutable buffer.
  std::string pattern = (fs::temp_directory_path() / "pelm-urlparse-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder";
    return {};
  }
  const fs::path dir = pattern;
  // Input and output go through files and shell redirection; every path is quoted so spaces in it
  // survive the shell.
  std::ofstream(dir / "in", std::ios::binary) << input;
  const std::string command = std::string("\"") + PELM_URLPARSE + "\" " + args + " < \"" +
                              (dir / "in").string() + "\" > \"" + (dir / "out").string() + "\"";
  // A nonzero status is reported but the output is still read and the folder removed; the caller's
  // line-count check then catches a short result.
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  std::string output = read_file(dir / "out");
  fs::remove_all(dir);
  return output;
}

// getline drops each '\n', and a final newline adds no empty line, so there is one entry per
// request.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds one request line per case, [input] or [input, base], and sends them all in one urlparse
// run. Results are matched to cases by position, hence the size assertion.
TEST(UrlSuite, EveryCaseMatches) {
  const std::string text = read_file(PELM_URL_SUITE);
  ASSERT_FALSE(text.empty()) << PELM_URL_SUITE;
  // The suite contains lone surrogate escapes; they are rewritten before parsing so the JSON
  // parser sees only paired surrogates.
  json::value suite = json::parse(urlparse::replace_lone_surrogate_escapes(text));
  ASSERT_TRUE(suite.is_array());

  std::vector<const json::object*> cases;
  std::string requests;
  for (const json::value& entry : suite.get_array()) {
    // Comments are skipped here and never sent, which keeps case i and result line i aligned.
    if (!entry.is_object()) continue;  // a comment
    const json::object& c = entry.get_object();
    // These pointers point into `suite`, which stays alive for the whole test.
    cases.push_back(&c);
    json::array request{c.at("input")};
    if (const json::value* b = c.if_contains("base")) request.push_back(*b);
    requests += json::serialize(request) + '\n';
  }
  const std::vector<std::string> results = split_lines(run_urlparse("--json", requests));
  ASSERT_EQ(results.size(), cases.size());

  std::size_t passed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::object& expected = *cases[i];
    const json::object actual = json::parse(results[i]).as_object();
    const std::string input(expected.at("input").as_string());
    std::string mismatch;
    // Failure is compared by presence only; the attributes are compared only when both sides
    // parsed.
    if (expected.contains("failure")) {
      if (!actual.contains("failure")) mismatch = " expected failure, got " + results[i];
    } else if (actual.contains("failure")) {
      mismatch = " unexpected failure";
    } else {
      for (const char* key : kAttributes) {
        if (expected.at(key) != actual.at(key)) {
          mismatch += std::string(" ") + key + ": expected " + json::serialize(expected.at(key)) +
                      ", got " + json::serialize(actual.at(key));
        }
      }
    }
    // A listed case is tolerated when it mismatches but reported when it passes, so the map cannot
    // keep cases that no longer fail.
    const auto known = kKnownFailures.find(input);
    if (mismatch.empty()) {
      ++passed;
      EXPECT_EQ(known, kKnownFailures.end()) << "case " << i << " now passes: " << input;
    } else if (known == kKnownFailures.end()) {
      ADD_FAILURE() << "case " << i << " " << json::serialize(expected.at("input")) << " base "
                    << json::serialize(expected.contains("base") ? expected.at("base") : nullptr)
                    << ":" << mismatch;
    }
  }
  std::printf("URL suite: %zu of %zu cases pass\n", passed, cases.size());
  RecordProperty("passed", static_cast<int>(passed));
}

// A serialisation parses again to itself, for every URL the suite produces.
TEST(UrlSuite, HrefsAreFixedPoints) {
  // Parses in this process with base::parse_url, without running urlparse; comment strings and
  // failure cases are skipped.
  json::value suite =
      json::parse(urlparse::replace_lone_surrogate_escapes(read_file(PELM_URL_SUITE)));
  for (const json::value& entry : suite.get_array()) {
    const json::object* c = entry.if_object();
    if (c == nullptr || c->contains("failure")) continue;
    const std::string href(c->at("href").as_string());
    const auto url = base::parse_url(href);
    ASSERT_TRUE(url) << href;
    EXPECT_EQ(url->href(), href);
  }
}

// The plain line protocol: "input" or "input<TAB>base".
TEST(UrlSuite, PlainLinesWithAndWithoutBase) {
  // Plain lines separate input and base with a tab. The first line shows the scheme and host
  // lowered, the default port 443 dropped and the dot segments resolved.
  const std::vector<std::string> out =
      split_lines(run_urlparse("", "HTTPS://Example.COM:443/a/./b/../c\n"
                                   "d?x#y\thttp://h/a/b\n"
                                   "relative\n"
                                   "x\tnot a base\n"));
  ASSERT_EQ(out.size(), 4u);
  const json::object first = json::parse(out[0]).as_object();
  EXPECT_EQ(first.at("href"), "https://example.com/a/c");
  EXPECT_EQ(first.at("port"), "");
  const json::object second = json::parse(out[1]).as_object();
  EXPECT_EQ(second.at("href"), "http://h/a/d?x#y");
  EXPECT_EQ(second.at("search"), "?x");
  EXPECT_EQ(second.at("hash"), "#y");
  // A relative input without a base and an input with an unparsable base both give exactly
  // {"failure":true}.
  EXPECT_EQ(json::parse(out[2]), json::parse(R"({"failure":true})"));
  EXPECT_EQ(json::parse(out[3]), json::parse(R"({"failure":true})"));
}

// JSON lines can carry a tab, a newline and a lone surrogate that plain lines cannot.
TEST(UrlSuite, JsonLinesCarryControlsAndLoneSurrogates) {
  const std::vector<std::string> out = split_lines(
      run_urlparse("--json", "[\"http://h/\\t\\n\\ud800x\"]\n"
                             "[\"#f\", null]\n"
                             "[\"b\", \"http://h/a\"]\n"));
  ASSERT_EQ(out.size(), 3u);
  // Tab and newline are removed; the lone surrogate reads as U+FFFD.
  EXPECT_EQ(json::parse(out[0]).at("pathname"), "/%EF%BF%BDx");
  // A fragment-only input with a null base parses to failure.
  EXPECT_TRUE(json::parse(out[1]).as_object().contains("failure"));
  EXPECT_EQ(json::parse(out[2]).at("href"), "http://h/b");
}

}  // namespace
