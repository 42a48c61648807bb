// Shared pieces of the plugin suites: a configuration that grants plugin commands to "main",
// and short forms of page calls on the headless host.
#pragma once

#include "tests/trellis/harness.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace plugins_test {

using trellis_test::Answer;
using trellis_test::Call;
using trellis_test::Fixture;
using trellis_test::HeadlessHost;
using trellis_test::kLongWait;
namespace json = boost::json;

// The trellis test configuration, with `commands` granted to the window "main".
inline trellis::Config granting(std::initializer_list<std::string_view> commands,
                                trellis::Config config = trellis_test::make_config()) {
  for (auto c : commands) config.grant.granted[std::string(c)] = {trellis_test::for_window("main")};
  return config;
}

inline Answer call(HeadlessHost& h, std::string command, json::value args = json::object()) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  return h.invoke(c);
}

// The page listens to `event` with handler id `handler`.
inline bool listen(HeadlessHost& h, std::string_view event, std::uint64_t handler) {
  return call(h, "plugin:event|listen", {{"event", event}, {"handler", handler}}).ok;
}

}  // namespace plugins_test
