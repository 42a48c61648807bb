// The URL and file opener ("opener"): opens URLs and files with the system's handlers and shows
// files in the file manager.
//
// Page commands: `open_url` {url} opens a URL that the scope the gate attached to the call allows
// (allow and deny lists of {"url": pattern}, where "*" matches any run of characters and the rest
// must match exactly; the whole serialised URL must match an allow pattern and no deny pattern; a
// call without a scope opens nothing). `open_path` {path} does the same for files under
// {"path": pattern} scopes. `reveal_item_in_dir` {path} shows a file selected in its folder.
// Its page script opens link clicks with the system's handler: a primary-button click without
// Meta or Alt on a link with an address and either the target "_blank" (in any ASCII case) or
// Ctrl or Shift held,
// whose URL is http:, https:, mailto: or tel:, goes to "plugin:opener|open_url" and its default
// action is prevented.
#pragma once

#include "base/result.h"
#include "trellis/grant.h"
#include "trellis/plugin.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trellis::plugins {

inline constexpr std::string_view kOpenerName = "opener";

using OpenStatus = base::Result<void, std::string>;

// How the opener reaches the desktop. Empty functions: the system's own. Called on any thread.
struct OpenerSettings {
  // Opens a URI with the handler the user chose for it (the default application).
  std::function<OpenStatus(const std::string& uri)> launch_uri;
  // Shows one item, by file URI, selected in the file manager
  // (org.freedesktop.FileManager1.ShowItems on the session bus).
  std::function<OpenStatus(const std::string& file_uri)> show_item;
  // How long the file manager may take to answer.
  std::chrono::milliseconds file_manager_timeout = std::chrono::seconds(5);
};

// The opener's operations for native code. The plugin makes it a managed state when it is
// initialised: app.try_state<Opener>(). Any thread; the calls block until the desktop answered.
class Opener {
 public:
  explicit Opener(OpenerSettings settings);

  // Makes the path absolute and requires that it exists, then shows it selected in the file
  // manager; when no file manager takes it, opens its folder with the default handler.
  OpenStatus reveal(const std::filesystem::path& path) const;

  // Opens a URL with the system's handler, without any scope test.
  OpenStatus open_url(std::string_view url) const;

 private:
  OpenerSettings settings_;
};

// The scope test of `open_url`: the serialised URL (or, for `open_path`, the path) under the key
// "url" (or "path") of the scope's entries. A deny entry that is not {key: text} refuses all.
bool scope_allows(const CommandScope* scope, std::string_view key, std::string_view value);

// The opener's page script (link interception), also for tests.
std::string opener_page_script();

std::unique_ptr<Plugin> make_opener(OpenerSettings settings = {});

}  // namespace trellis::plugins
