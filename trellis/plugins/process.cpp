/*
 * Implements the process plugin. `exit` resolves the page's call and then asks the app to exit
 * with the given code. `restart` resolves, sets restart_ and exits with 0. When the Exit run event
 * later arrives with that flag set, the relaunch function starts the new process; by default this
 * is relaunch_self.
 */
#include "trellis/plugins/process.h"

#include "trellis/app.h"
#include "trellis/invoke.h"
#include "trellis/plugins/own_process.h"

#include <boost/json.hpp>

#include <limits>
#include <optional>

namespace trellis::plugins {
namespace {

namespace json = boost::json;

base::Result<void, std::string> relaunch_self() {
  auto exe = own_executable();
  if (!exe) return base::unexpected(exe.error());
  // An update may have replaced the file this process runs from; the new one is to be started.
  std::string path = *exe;
  constexpr std::string_view kDeleted = " (deleted)";
  // Example: "/opt/app/bin (deleted)" becomes "/opt/app/bin". A path that is only the suffix is
  // left as it is.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  auto args = own_arguments();
  // Without readable arguments, the new process still gets its own path as argv[0].
  if (args.empty()) args.push_back(path);
  return spawn_program(path, args);
}

std::optional<int> int_of(const json::value& j) {
  constexpr std::int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  // Values outside the 32-bit int range, such as 2147483648, give nullopt, and so do non-integers
  // such as 1.0.
  if (j.is_int64() && j.get_int64() >= lo && j.get_int64() <= hi) return int(j.get_int64());
  if (j.is_uint64() && j.get_uint64() <= std::uint64_t(hi)) return int(j.get_uint64());
  return std::nullopt;
}

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(ProcessSettings settings) : settings_(std::move(settings)) {
    if (!settings_.relaunch) settings_.relaunch = relaunch_self;
  }

  std::string name() const override { return std::string(kProcessName); }

  bool handle_command(App& app, InvokeRecord& r) override {
    std::string_view c = r.plugin_command();
    if (c == "restart") {
      restart_ = true;
      r.resolver.resolve(nullptr);
      app.exit(0);
      return true;
    }
    if (c == "exit") {
      auto code = arg_value(r, "code");
      if (!code) {
        r.resolver.reject(code.error());
        return true;
      }
      auto value = int_of(**code);
      if (!value) {
        r.resolver.reject(arg_error(r.command, "code", "expected a 32-bit integer"));
        return true;
      }
      r.resolver.resolve(nullptr);
      app.exit(*value);
      return true;
    }
    return false;
  }

  void on_run_event(App&, const RunEvent& event) override {
    // Nothing is left to report a failed start to: the page that asked is gone.
    if (restart_ && std::holds_alternative<Exit>(event)) {
      // The flag is cleared before relaunching, so a second Exit event does not start another
      // process.
      restart_ = false;
      (void)settings_.relaunch();
    }
  }

 private:
  ProcessSettings settings_;
  bool restart_ = false;
};

}  // namespace

std::unique_ptr<Plugin> make_process(ProcessSettings settings) {
  return std::make_unique<ProcessPlugin>(std::move(settings));
}

}  // namespace trellis::plugins
