/*
 * Implements the "opener" plugin, which opens URLs and files with the desktop's default handler
 * and reveals files in the file manager. handle_command checks a command's arguments and scope on
 * the calling thread. answer_from_pool then runs the desktop call on the runtime's blocking pool
 * and settles the resolver from there. The Opener state makes the desktop calls through two
 * replaceable functions, launch_uri and show_item. It is shared with the application through
 * App::manage and with each pending job. The page script turns new-window link clicks for a few
 * schemes into open_url calls.
 */
#include "trellis/plugins/opener.h"

#include "base/url.h"
#include "trellis/invoke.h"
#include "trellis/plugins/args.h"
#include "trellis/plugins/opener_system.h"
#include "trellis/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <optional>
#include <system_error>

namespace trellis::plugins {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Only a plain primary click (no Meta or Alt) on a link with an href counts, and only when the
// link targets _blank or Ctrl or Shift is held; all other clicks keep the browser's behavior. Only
// http, https, mailto and tel links are taken over, and their default action is cancelled before
// the invoke.
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  const T = window.__TRELLIS__;
  if (!T) return;
  const SCHEMES = ["http:", "https:", "mailto:", "tel:"];
  // The link the click landed in, also inside a shadow tree.
  function linkOf(event) {
    const path = typeof event.composedPath === "function" ? event.composedPath() : [event.target];
    for (const node of path) {
      if (node && (node.tagName === "A" || node.tagName === "AREA")) return node;
    }
    return null;
  }
  // HTML compares the keyword ASCII case-insensitively: "_BLANK" opens a new window too, and the
  // host takes none. Only A to Z fold (toLowerCase would make "_blan\u212A" match).
  function isBlank(target) {
    return typeof target === "string" &&
        target.replace(/[A-Z]/g, (c) => c.toLowerCase()) === "_blank";
  }
  window.addEventListener("click", (event) => {
    if (event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link || !link.hasAttribute("href") || typeof link.href !== "string" || !link.href) return;
    if (!(isBlank(link.target) || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    T.invoke("plugin:opener|open_url", { url: url.href })
        .catch((e) => console.error("opener: the link was not opened:", e));
  });
})();
)JS";

// Returns nothing when entry is not an object or key is not a string. The view points into entry's
// string, so it is valid only while entry is.
std::optional<std::string_view> pattern_of(const json::value& entry, std::string_view key) {
  const json::object* o = entry.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// A path given by the page, made absolute and free of "." and "..", without a trailing separator.
base::Result<fs::path, std::string> absolute_path(const fs::path& path) {
  if (path.empty()) return base::unexpected(std::string("no path given"));
  std::error_code ec;
  // A relative path is resolved against the process's current directory.
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::unexpected("cannot make " + path.string() + " absolute: " + ec.message());
  abs = abs.lexically_normal();
  // A trailing separator leaves an empty file name: "/tmp/x/../y/" normalizes to "/tmp/y/" and
  // becomes "/tmp/y". A root such as "/" stays as it is.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

base::Result<void, std::string> require_existing(const fs::path& path) {
  std::error_code ec;
  // The entry itself: a link is revealed as the link, even when it leads nowhere.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // An entry whose status cannot be read sets ec and is reported as not existing too.
    return base::unexpected(path.string() + " does not exist");
  }
  return {};
}

// Blocking desktop work goes to the runtime's blocking pool; the answer comes back through the
// resolver.
void answer_from_pool(Resolver resolver, std::function<OpenStatus()> work) {
  // The resolver moves into the job, so the caller must not use it afterwards. work runs on a pool
  // thread, and the answer is given from there.
  boost::asio::post(runtime().blocking_pool(), [resolver = std::move(resolver),
                                                work = std::move(work)] {
    auto done = work();
    if (done) {
      resolver.resolve(nullptr);
    } else {
      // The "opener: " prefix is added here, so work returns its messages without it.
      resolver.reject("opener: " + done.error());
    }
  });
}

class OpenerPlugin final : public Plugin {
 public:
  // state_ is created here so that initialize can register the same object with the app.
  explicit OpenerPlugin(OpenerSettings settings)
      : state_(std::make_shared<Opener>(std::move(settings))) {}

  std::string name() const override { return std::string(kOpenerName); }

  base::Result<void, std::string> initialize(App& app, const json::value*) override {
    // When the application already holds an opener state, manage fails and initialize fails with
    // it.
    if (!app.manage(state_)) {
      return base::unexpected(std::string("the application manages an opener state already"));
    }
    return {};
  }

  std::string page_script() const override { return std::string(kPageScript); }

  bool handle_command(App&, InvokeRecord& r) override {
    std::string_view c = r.plugin_command();
    if (c == "open_url") {
      open_url(r);
    } else if (c == "open_path") {
      open_path(r);
    } else if (c == "reveal_item_in_dir") {
      reveal(r);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Returns null when the call carries no scope; scope_allows then refuses every URL and path.
  const CommandScope* scope(const InvokeRecord& r) const {
    return r.command_scope ? &*r.command_scope : nullptr;
  }

  void open_url(InvokeRecord& r) {
    auto text = arg_string(r, "url");
    if (!text) return r.resolver.reject(text.error());
    // Which program runs is the user's choice of default handler, never the page's.
    if (has_argument(r, "with")) {
      return r.resolver.reject(std::string("opener: opening with a named program is not allowed"));
    }
    auto url = base::parse_url(*text);
    if (!url) return r.resolver.reject("opener: `" + *text + "` is not a URL");
    // The scope sees the parsed and re-serialized href, the same text that is launched, so
    // different spellings of one URL are matched in one form.
    std::string href = url->href();
    if (!scope_allows(scope(r), "url", href)) {
      return r.resolver.reject("opener: `" + href + "` is not allowed by the scope of open_url");
    }
    // The job holds its own reference to the state, so the state stays alive even if the plugin
    // goes away first.
    answer_from_pool(std::move(r.resolver),
                     [state = state_, href] { return state->open_url(href); });
  }

  void open_path(InvokeRecord& r) {
    auto text = arg_string(r, "path");
    if (!text) return r.resolver.reject(text.error());
    if (has_argument(r, "with")) {
      return r.resolver.reject(std::string("opener: opening with a named program is not allowed"));
    }
    // Relative paths are refused rather than resolved, so neither the scope check nor the opened
    // file depends on the current directory.
    if (!fs::path(*text).is_absolute()) {
      return r.resolver.reject("opener: `" + *text + "` is not an absolute path");
    }
    // The path is normalized before the scope check so "." and ".." segments are folded:
    // "/data/a/../b" is checked and opened as "/data/b".
    fs::path path = fs::path(*text).lexically_normal();
    if (!scope_allows(scope(r), "path", path.string())) {
      return r.resolver.reject("opener: `" + path.string() +
                               "` is not allowed by the scope of open_path");
    }
    answer_from_pool(std::move(r.resolver), [state = state_, path]() -> OpenStatus {
      // Existence is checked in the pool, since filesystem access may block. The path is then
      // opened as a file URI through the same launch_uri as URLs.
      auto exists = require_existing(path);
      if (!exists) return exists;
      auto uri = system::file_uri(path);
      if (!uri) return base::unexpected(uri.error());
      return state->open_url(*uri);
    });
  }

  void reveal(InvokeRecord& r) {
    auto text = arg_string(r, "path");
    if (!text) return r.resolver.reject(text.error());
    // The path goes to Opener::reveal as given; making it absolute and checking that it exists
    // happen there, on the pool.
    answer_from_pool(std::move(r.resolver),
                     [state = state_, path = fs::path(*text)] { return state->reveal(path); });
  }

  std::shared_ptr<Opener> state_;
};

}  // namespace

Opener::Opener(OpenerSettings settings) : settings_(std::move(settings)) {
  // Missing functions fall back to the system ones. The timeout is copied when the default
  // show_item is made, so later changes to settings_ do not reach it.
  if (!settings_.launch_uri) settings_.launch_uri = system::launch_uri;
  if (!settings_.show_item) {
    settings_.show_item = [timeout = settings_.file_manager_timeout](const std::string& uri) {
      return system::show_item(uri, timeout);
    };
  }
}

OpenStatus Opener::open_url(std::string_view url) const {
  return settings_.launch_uri(std::string(url));
}

OpenStatus Opener::reveal(const fs::path& path) const {
  // The steps are: make the path absolute, check it exists, turn it into a file URI, try
  // show_item, and only if that fails, launch the parent folder.
  auto abs = absolute_path(path);
  if (!abs) return base::unexpected(abs.error());
  auto exists = require_existing(*abs);
  if (!exists) return exists;
  auto uri = system::file_uri(*abs);
  if (!uri) return base::unexpected(uri.error());
  auto shown = settings_.show_item(*uri);
  if (shown) return {};
  // No file manager took it: open the folder that holds it.
  auto folder = system::file_uri(abs->parent_path());
  if (!folder) return base::unexpected(folder.error());
  auto opened = settings_.launch_uri(*folder);
  if (opened) return {};
  // When both attempts fail, both reasons are reported, the file manager's first.
  return base::unexpected("cannot reveal " + abs->string() + ": " + shown.error() + "; " +
                          opened.error());
}

bool scope_allows(const CommandScope* scope, std::string_view key, std::string_view value) {
  // Deny entries are checked first, so a value matched by both a deny and an allow entry is
  // refused. Without a scope, or with no matching allow entry, the answer is false.
  if (!scope) return false;
  for (const auto& entry : scope->deny) {
    auto pattern = pattern_of(entry, key);
    if (!pattern || label_matches(*pattern, value)) return false;
  }
  for (const auto& entry : scope->allow) {
    auto pattern = pattern_of(entry, key);
    // The first allow entry whose string under key matches admits the value; entries without that
    // key are skipped.
    if (pattern && label_matches(*pattern, value)) return true;
  }
  return false;
}

// Returns the same text as the plugin's page_script.
std::string opener_page_script() { return std::string(kPageScript); }

std::unique_ptr<Plugin> make_opener(OpenerSettings settings) {
  return std::make_unique<OpenerPlugin>(std::move(settings));
}

}  // namespace trellis::plugins
