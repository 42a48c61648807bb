// A program for the cross-process suites: an application on the headless host whose process
// really ends where the product's would.
//   serve <runtime-dir> <identifier> [more arguments]
//       claims the instance and prints "claimed", then prints the first hand-over as JSON
//       ({"args": [...], "cwd": "..."}) and ends with 0; a launch that finds the instance
//       hands over and ends with 0 while it is built.
//   restart <runtime-dir> <identifier> <marker-file>
//       appends "run" to the marker file; the first run asks for a restart, the second prints
//       "claimed" once it holds the instance and ends.
#include "trellis/host/headless/headless_host.h"
#include "trellis/invoke.h"
#include "trellis/plugins/process.h"
#include "trellis/plugins/single_instance.h"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace json = boost::json;

// The process ends where a real host would end it.
class ProcessHost final : public trellis::headless::HeadlessHost {
 public:
  using HeadlessHost::HeadlessHost;
  void exit_process(int code) override {
    std::fflush(stdout);
    std::_Exit(code);
  }
};

trellis::Config config(const std::string& identifier) {
  trellis::Config c;
  c.identifier = identifier;
  c.product_name = "Plugins Helper";
  c.version = "1.0.0";
  c.package = {"Plugins Helper", "1.0.0", "", "", ""};
  trellis::WindowConfig w;
  w.visible = false;
  c.windows.push_back(w);
  trellis::GrantEntry e;
  e.windows = {"main"};
  c.grant.granted["plugin:process|restart"] = {e};
  return c;
}

std::shared_ptr<ProcessHost> make_host() {
  // Waits that should succeed are bounded only far above any normal run.
  trellis::headless::Settings s;
  s.wait = std::chrono::seconds(120);
  return std::make_shared<ProcessHost>(s);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int serve(const std::string& dir, const std::string& identifier) {
  auto host = make_host();
  trellis::Builder builder;
  bool got = false;
  trellis::plugins::SingleInstanceSettings settings;
  settings.on_second_instance = [&](trellis::App&, std::vector<std::string> args,
                                    std::string cwd) {
    json::array a;
    for (auto& s : args) a.emplace_back(s);
    say(json::serialize(json::object{{"args", a}, {"cwd", cwd}}));
    got = true;
  };
  settings.runtime_dir = dir;
  builder.plugin(trellis::plugins::make_single_instance(std::move(settings)));
  auto app = builder.build(config(identifier), host);
  if (!app) {
    say("build failed: " + app.error());
    return 2;
  }
  say("claimed");
  host->drive([&](trellis::headless::HeadlessHost& h) {
    h.pump_until([&] { return got; });
    h.request_exit(got ? 0 : 3);
  });
  return app->run();
}

int restart(const std::string& dir, const std::string& identifier, const std::string& marker) {
  std::string runs;
  {
    std::ifstream in(marker);
    runs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(marker, std::ios::app) << "run";
  auto host = make_host();
  trellis::Builder builder;
  trellis::plugins::SingleInstanceSettings settings;
  settings.runtime_dir = dir;
  builder.plugin(trellis::plugins::make_single_instance(std::move(settings)));
  builder.plugin(trellis::plugins::make_process());
  auto app = builder.build(config(identifier), host);
  if (!app) {
    say("build failed: " + app.error());
    return 2;
  }
  const bool first = runs.empty();
  if (!first) say("claimed");
  host->drive([&](trellis::headless::HeadlessHost& h) {
    if (first) {
      trellis::headless::Call c;
      c.command = "plugin:process|restart";
      auto answer = h.invoke(c);
      if (!answer.ok) say("restart refused: " + answer.error());
    } else {
      h.request_exit(0);
    }
  });
  return app->run();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 4 && args[1] == "serve") return serve(args[2], args[3]);
  if (args.size() == 5 && args[1] == "restart") return restart(args[2], args[3], args[4]);
  std::fputs("usage: plugins_helper serve|restart ...\n", stderr);
  return 64;
}
