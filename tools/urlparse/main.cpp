// urlparse: parses URLs read from standard input, one per line, and prints each result as one JSON
// object per line with the URL API's attributes, or {"failure":true}.
//
//   urlparse           each line is "input" or "input<TAB>base"
//   urlparse --json    each line is a JSON array [input] or [input, base] (base may be null), so
//                      inputs may hold tabs, newlines and any code point; an unpaired surrogate
//                      escape reads as U+FFFD
#include <boost/json.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "tools/urlparse/usv_json.h"

namespace {

struct Request {
  std::string input;
  std::optional<std::string> base;
};

std::optional<Request> read_plain(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return Request{std::string(line), std::nullopt};
  return Request{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
}

std::optional<Request> read_json(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(urlparse::replace_lone_surrogate_escapes(line), ec);
  if (ec || !v.is_array()) return std::nullopt;
  const boost::json::array& a = v.get_array();
  if (a.empty() || a.size() > 2 || !a[0].is_string()) return std::nullopt;
  Request r{std::string(a[0].get_string()), std::nullopt};
  if (a.size() == 2) {
    if (a[1].is_string()) {
      r.base = std::string(a[1].get_string());
    } else if (!a[1].is_null()) {
      return std::nullopt;
    }
  }
  return r;
}

boost::json::object describe(const Request& r) {
  const auto url = r.base ? base::parse_url(r.input, *r.base) : base::parse_url(r.input);
  boost::json::object o;
  if (!url) {
    o["failure"] = true;
    return o;
  }
  o["href"] = url->href();
  o["protocol"] = url->protocol();
  o["username"] = url->username;
  o["password"] = url->password;
  o["host"] = url->host_port();
  o["hostname"] = url->hostname();
  o["port"] = url->port_text();
  o["pathname"] = url->pathname();
  o["search"] = url->search();
  o["hash"] = url->hash();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "usage: urlparse [--json] < lines\n");
      return 2;
    }
  }
  std::string line;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    const auto request = json ? read_json(line) : read_plain(line);
    if (!request) {
      std::fprintf(stderr, "urlparse: line %ld is not a JSON array [input, base]\n", number);
      return 2;
    }
    std::cout << boost::json::serialize(describe(*request)) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
