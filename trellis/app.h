// The application: built once from a Builder (plugins, managed states, handlers) and a Config on a
// Host, then run on the main thread until it exits.
//
// Threads: App is a cheap handle. Members marked "any thread" may be called from workers; all
// others run on the main thread (the host's loop thread), asserted in debug builds.
#pragma once

#include "base/result.h"
#include "trellis/config.h"
#include "trellis/events.h"
#include "trellis/paths.h"
#include "trellis/plugin.h"
#include "trellis/window.h"

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace trellis {

class Host;
struct InvokeRecord;

namespace detail {
class Core;
struct Access;
}  // namespace detail

// The framework's own version, reported to pages as "plugin:app|trellis_version".
inline constexpr std::string_view kTrellisVersion = "1.0.0";

// Ends with this code when the host's fail_fast returns (a test host): the code of an abort.
inline constexpr int kFailFastExitCode = 134;

class App;

// Returns false for a command it does not know; the framework then rejects the call naming it.
using InvokeHandler = std::function<bool(InvokeRecord&)>;
using PageLoadHandler = std::function<void(const Webview&, const PageLoadEvent&)>;
// An error ends the process with the framework's setup-failure message and the error.
using SetupHook = std::function<base::Result<void, std::string>(App&)>;
using RunCallback = std::function<void(App&, const RunEvent&)>;

class App {
 public:
  // Any thread.
  const Config& config() const;
  PathResolver path() const;
  // Runs fn on the main thread, in the order posted; dropped when the application has ended.
  void post_to_main(std::function<void(App&)> fn) const;

  // Managed state by type, shared. Any thread. state() ends the process when T is not managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto s = try_state<T>();
    if (!s) missing_state(typeid(T).name());
    return s;
  }
  // Adds a state after the build (a plugin's own); false, keeping the first, when T is managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return add_state(typeid(T), std::move(value));
  }

  std::optional<WebviewWindow> get_webview_window(std::string_view label) const;
  std::vector<WebviewWindow> webview_windows() const;
  std::optional<Webview> get_webview(std::string_view label) const;

  // Events to the pages that listen: every web view, or those of one label.
  Status emit(std::string_view event, const boost::json::value& payload) const;
  Status emit_to(std::string_view label, std::string_view event,
                 const boost::json::value& payload) const;

  // Asks the application to end with the code: ExitRequested, the loop ends, Exit, run() returns.
  void exit(int code) const;
  // Ends the process at once with the code (a second launch that handed over).
  void exit_process(int code) const;
  // Hands a later launch to the plugins, in order.
  void deliver_second_launch(const SecondLaunch& launch) const;

  // Runs the loop on the calling (main) thread and returns the exit code. Once per application.
  int run(RunCallback callback = {});

 private:
  friend class Builder;
  friend class detail::Core;
  friend struct detail::Access;
  explicit App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> value) const;
  [[noreturn]] static void missing_state(const char* type_name);

  std::shared_ptr<detail::Core> core_;
};

// Main thread.
class Builder {
 public:
  // Draws this launch's invoke key from the OS's random source.
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Keeps registration order; a plugin with a name already registered takes the earlier one's
  // place.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // A managed state, shared by type; registering a type again keeps the first.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    add_state(typeid(T), std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& setup(SetupHook hook);
  // App commands (not "plugin:") that answer a JSON body which does not parse in their own words:
  // the invoke handler receives it as MalformedJson instead of the framework refusing the call.
  Builder& own_json_errors(std::vector<std::string> commands);

  // The key in hexadecimal, as the page sends it.
  const std::string& invoke_key() const;
  std::vector<std::string> plugin_names() const;

  // Initialises the plugins in order with their settings. Errors: a plugin that failed, a plugin
  // that ended the process, a configuration the framework cannot use. Once per builder.
  base::Result<App, std::string> build(Config config, std::shared_ptr<Host> host);

 private:
  void add_state(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace trellis
