/*
 * The deep-link plugin: initialize reads the scheme list, builds the shared DeepLink state,
 * records a link found on this process's arguments and hands the state to the application. The
 * page reads it through get_current. handle_second_launch replaces it later and emits
 * kNewUrlEvent. The current link sits behind a mutex, so current and set_current may be called
 * from any thread.
 */
#include "trellis/plugins/deep_link.h"

#include "base/url.h"
#include "trellis/invoke.h"
#include "trellis/plugins/own_process.h"

#include <boost/json.hpp>

namespace trellis::plugins {
namespace {

namespace json = boost::json;

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ); kept in lower case, as URLs report them.
std::optional<std::string> scheme_name(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A digit, '+', '-' or '.' is refused only in the first position, any other non-letter
    // everywhere: "My-App" gives "my-app", while "1app" and "my app" give nothing.
    if (!alpha && (i == 0 || !other)) return std::nullopt;
    // Adding 32 turns an ASCII capital into its lower-case letter.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// Null or absent settings, desktop or schemes each give an empty list, and then no link is ever
// recognised. A wrong type at any level, or an entry that is not a scheme, fails initialize with a
// message naming it.
base::Result<std::vector<std::string>, std::string> read_schemes(const json::value* settings) {
  std::vector<std::string> schemes;
  if (!settings || settings->is_null()) return schemes;
  const json::object* top = settings->if_object();
  if (!top) return base::unexpected(std::string("the settings must be an object"));
  const json::value* desktop = top->if_contains("desktop");
  if (!desktop || desktop->is_null()) return schemes;
  if (!desktop->is_object()) return base::unexpected(std::string("`desktop` must be an object"));
  const json::value* list = desktop->get_object().if_contains("schemes");
  if (!list || list->is_null()) return schemes;
  if (!list->is_array()) return base::unexpected(std::string("`desktop.schemes` must be an array"));
  for (const auto& v : list->get_array()) {
    auto name = v.is_string() ? scheme_name(v.get_string()) : std::nullopt;
    if (!name) {
      return base::unexpected("`desktop.schemes` holds " + json::serialize(v) +
                              ", which is not a URL scheme");
    }
    schemes.push_back(std::move(*name));
  }
  return schemes;
}

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(DeepLinkSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return std::string(kDeepLinkName); }

  base::Result<void, std::string> initialize(App& app, const json::value* settings) override {
    auto schemes = read_schemes(settings);
    if (!schemes) return base::unexpected(schemes.error());
    state_ = std::make_shared<DeepLink>(std::move(*schemes));
    // No page exists yet: the start-up link is only kept for get_current.
    auto link = state_->link_of(settings_.args ? *settings_.args : own_arguments());
    if (link) state_->set_current(std::move(*link));
    // manage refuses a second DeepLink state, and the build then fails with this message.
    if (!app.manage(state_)) {
      return base::unexpected(std::string("the application manages a deep-link state already"));
    }
    return {};
  }

  bool handle_command(App&, InvokeRecord& record) override {
    std::string_view c = record.plugin_command();
    if (c == "get_current") {
      auto links = state_->current();
      // Before any link the page gets null, afterwards a one-element array holding the link.
      if (!links) {
        record.resolver.resolve(nullptr);
      } else {
        json::array out;
        for (auto& l : *links) out.emplace_back(l);
        record.resolver.resolve(std::move(out));
      }
      return true;
    }
    // These are answered with a rejection, not false, so the page sees this reason rather than an
    // unknown-command error.
    if (c == "register" || c == "unregister" || c == "is_registered") {
      record.resolver.reject("deep-link: `" + std::string(c) +
                             "` is not available on this system: the installer registers the "
                             "application's URL schemes");
      return true;
    }
    return false;
  }

 private:
  DeepLinkSettings settings_;
  std::shared_ptr<DeepLink> state_;
};

}  // namespace

std::optional<std::string> DeepLink::link_of(const std::vector<std::string>& args) const {
  if (args.size() != 2) return std::nullopt;
  auto url = base::parse_url(args[1]);
  if (!url) return std::nullopt;
  for (const auto& s : schemes_) {
    if (url->scheme == s) return url->href();
  }
  return std::nullopt;
}

bool DeepLink::handle_second_launch(App& app, const std::vector<std::string>& args) {
  auto link = link_of(args);
  if (!link) return false;
  set_current(*link);
  (void)app.emit(kNewUrlEvent, json::array{json::string(*link)});
  return true;
}

std::optional<std::vector<std::string>> DeepLink::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLink::set_current(std::string link) {
  std::lock_guard lock(mutex_);
  // Each call replaces the list with just this link; earlier links are not kept.
  current_ = std::vector<std::string>{std::move(link)};
}

std::unique_ptr<Plugin> make_deep_link(DeepLinkSettings settings) {
  return std::make_unique<DeepLinkPlugin>(std::move(settings));
}

}  // namespace trellis::plugins
