// The deep-link handler ("deep-link"): links of the application's URL schemes that reach it on a
// command line become the current link, which the page reads with "plugin:deep-link|get_current"
// and hears of through the event kNewUrlEvent (payload: an array with the link).
//
// Its settings come from the plugin settings "deep-link": {"desktop": {"schemes": [...]}}. At
// start-up it looks at this process's own arguments; later launches reach it only through
// DeepLink::handle_second_launch, which the application's second-instance callback calls.
//
// A list takes part only when it holds exactly two entries (the program's path and one argument)
// and the argument parses as a URL of a configured scheme; the link is that URL's serialisation.
#pragma once

#include "trellis/app.h"
#include "trellis/plugin.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::plugins {

inline constexpr std::string_view kDeepLinkName = "deep-link";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

struct DeepLinkSettings {
  // This process's own arguments (program path first); nothing: as the system started it.
  std::optional<std::vector<std::string>> args;
};

// The handler's state. The plugin makes it a managed state of the application when it is
// initialised: app.try_state<DeepLink>(). Any thread, except where marked.
class DeepLink {
 public:
  // Schemes in lower case.
  explicit DeepLink(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  const std::vector<std::string>& schemes() const { return schemes_; }

  // The link an argument list carries under the rule above, or nothing.
  std::optional<std::string> link_of(const std::vector<std::string>& args) const;

  // A later launch's argument list: a link makes it the current link, replacing any earlier one,
  // and is emitted to the pages. True when the list carried one. Main thread.
  bool handle_second_launch(App& app, const std::vector<std::string>& args);

  // The current link as a list, or nothing before the first.
  std::optional<std::vector<std::string>> current() const;
  void set_current(std::string link);

 private:
  const std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

std::unique_ptr<Plugin> make_deep_link(DeepLinkSettings settings = {});

}  // namespace trellis::plugins
