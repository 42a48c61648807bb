/*
 * Turns a page call's command name into a Command and runs its body either to its end on the main
 * thread or as a coroutine on the runtime. invoke_handler matches the name and uses runs_as_task
 * to split the two groups. It then calls run_on_main directly, or spawns command_task, which
 * awaits the fetch or save body or hands the remaining task commands to run_in_task. Arguments
 * come from the trellis arg helpers in a fixed order, and the first one that fails rejects the
 * call with its error and stops the body. The answer overloads turn a Result into one resolve or
 * one reject.
 */
#include "src/lib/dispatcher.h"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "src/downloads/downloads.h"
#include "src/fetch/active_downloads.h"
#include "src/fetch/fetch.h"
#include "src/lib/save/save_download.h"
#include "src/lib/services/autostart.h"
#include "src/lib/services/signature_clipboard.h"
#include "src/lib/services/vault.h"
#include "src/lib/services/workspace_notification.h"
#include "src/lib/setup.h"
#include "trellis/plugins/opener.h"

namespace lib {

namespace asio = boost::asio;
namespace json = boost::json;

using trellis::InvokeRecord;

std::optional<Command> match_command(std::string_view name) {
  // One switch on the length, then at most four exact comparisons.
  using C = Command;
  // Scans the rows in order and returns the first whose name equals the input; a name of a listed
  // length but other text gets nullopt.
  auto one =
      [name](std::initializer_list<std::pair<std::string_view, C>> rows) -> std::optional<C> {
    for (const auto& [n, c] : rows) {
      if (n == name) return c;
    }
    return std::nullopt;
  };
  switch (name.size()) {
    case 10:
      return one({{"push_token", C::push_token}});
    case 13:
      // This case label must equal the length of kSaveDownloadCommand, 13 for save_download; a
      // constant of another length would never be matched here.
      return one({{kSaveDownloadCommand, C::save_download}});
    case 14:
      return one({{"fetch_download", C::fetch_download}});
    case 15:
      return one({{"launched_hidden", C::launched_hidden},
                  {"reveal_download", C::reveal_download},
                  {"cancel_download", C::cancel_download},
                  {"take_push_route", C::take_push_route}});
    case 16:
      return one({{"autostart_enable", C::autostart_enable}});
    case 17:
      return one({{"focus_main_window", C::focus_main_window},
                  {"autostart_disable", C::autostart_disable},
                  {"mobile_background", C::mobile_background},
                  {"push_delete_token", C::push_delete_token}});
    case 18:
      return one({{"read_refresh_token", C::read_refresh_token},
                  {"mobile_system_bars", C::mobile_system_bars}});
    case 19:
      return one({{"store_refresh_token", C::store_refresh_token},
                  {"mobile_update_check", C::mobile_update_check}});
    case 20:
      return one({{"delete_refresh_token", C::delete_refresh_token},
                  {"copy_email_signature", C::copy_email_signature},
                  {"autostart_is_enabled", C::autostart_is_enabled},
                  {"mobile_update_status", C::mobile_update_status}});
    case 21:
      return one({{"mobile_update_install", C::mobile_update_install}});
    case 22:
      return one({{"mobile_update_download", C::mobile_update_download},
                  {"mobile_update_settings", C::mobile_update_settings}});
    case 27:
      return one({{"show_workspace_notification", C::show_workspace_notification}});
    default:
      return std::nullopt;
  }
}

// Depends on the enum's order: every enumerator declared from fetch_download onward is a task. So
// cancel_download, declared just before it, runs on the main thread and reveal_download runs as a
// task; a new main-thread command has to be declared before fetch_download.
bool runs_as_task(Command command) {
  return command >= Command::fetch_download;
}

namespace {

// The rejection message of the five mobile update commands, which have no desktop body.
const std::string kUnsupported = "UNSUPPORTED";

// Success with no value resolves null; the overloads below resolve the bool itself or the string
// as a JSON string, and every error rejects with its message.
void answer(const InvokeRecord& r, const base::Result<void, std::string>& result) {
  if (result) {
    r.resolver.resolve(nullptr);
  } else {
    r.resolver.reject(result.error());
  }
}

void answer(const InvokeRecord& r, const base::Result<bool, std::string>& result) {
  if (result) {
    r.resolver.resolve(*result);
  } else {
    r.resolver.reject(result.error());
  }
}

void answer(const InvokeRecord& r, const base::Result<std::string, std::string>& result) {
  if (result) {
    r.resolver.resolve(json::string(*result));
  } else {
    r.resolver.reject(result.error());
  }
}

// The main-thread commands: arguments in the table's order, then the body.
void run_on_main(const Environment& env, Command command, InvokeRecord& r) {
  const trellis::App& app = r.app;
  const trellis::Config& config = app.config();
  switch (command) {
    case Command::launched_hidden:
      // True when the current arguments contain the autostart flag exactly, read again at each
      // call.
      r.resolver.resolve(has_flag(env.arguments(), kAutostartFlag));
      return;
    case Command::focus_main_window:
      show_main_window(app);
      r.resolver.resolve(nullptr);
      return;
    case Command::autostart_is_enabled:
      return answer(r, lib::autostart_is_enabled(*env.registry, *env.process, config.product_name));
    case Command::autostart_enable:
      return answer(r, lib::autostart_enable(*env.registry, *env.process, config.product_name));
    case Command::autostart_disable:
      return answer(r, lib::autostart_disable(*env.registry, config.product_name));
    case Command::read_refresh_token:
      return answer(r,
                    lib::read_refresh_token(*env.credentials, config.identifier, env.arguments()));
    case Command::store_refresh_token: {
      auto value = trellis::arg_string(r, "value");
      // A missing or mistyped argument rejects the call with the helper's error, and the store is
      // never called.
      if (!value) return r.resolver.reject(value.error());
      return answer(r, lib::store_refresh_token(*env.credentials, config.identifier,
                                                env.arguments(), *value));
    }
    case Command::delete_refresh_token:
      return answer(
          r, lib::delete_refresh_token(*env.credentials, config.identifier, env.arguments()));
    case Command::copy_email_signature: {
      auto html = trellis::arg_string(r, "html");
      if (!html) return r.resolver.reject(html.error());
      auto plain = trellis::arg_string(r, "plain");
      if (!plain) return r.resolver.reject(plain.error());
      // Read after html and plain; a failure at any of the three rejects before the clipboard is
      // touched.
      auto source_only = trellis::arg_bool(r, "sourceOnly");
      if (!source_only) return r.resolver.reject(source_only.error());
      return answer(r, lib::copy_email_signature(*env.clipboard, *html, *plain, *source_only,
                                                 env.clipboard_open));
    }
    case Command::show_workspace_notification: {
      auto user_id = trellis::arg_string(r, "userId");
      if (!user_id) return r.resolver.reject(user_id.error());
      auto route = trellis::arg_string(r, "route");
      if (!route) return r.resolver.reject(route.error());
      auto body = trellis::arg_string(r, "body");
      if (!body) return r.resolver.reject(body.error());
      return answer(r, lib::show_workspace_notification(*env.toasts, config.identifier, *user_id,
                                                        *route, *body));
    }
    case Command::cancel_download: {
      auto id = trellis::arg_string(r, "id");
      if (!id) return r.resolver.reject(id.error());
      return answer(r, app.state<fetch::ActiveDownloads>()->cancel_download(*id));
    }
    default:
      // Reached only when runs_as_task sends a command here that has no case above; the process
      // ends.
      base::fail_fast("dispatcher: a task command reached the main thread");
  }
}

// The task commands whose bodies do not wait: the reveal and the mobile stubs.
void run_in_task(Command command, InvokeRecord& r) {
  switch (command) {
    case Command::reveal_download: {
      auto path = trellis::arg_string(r, "path");
      if (!path) return r.resolver.reject(path.error());
      auto saved = r.app.state<downloads::SavedDownloads>();
      auto opener = r.app.try_state<trellis::plugins::Opener>();
      // Captures opener by reference, which holds because reveal_saved calls it before this case
      // returns; without an Opener state the reveal fails with "no opener".
      RevealFn reveal =
          [&opener](const std::filesystem::path& file) -> base::Result<void, std::string> {
        if (!opener) return base::unexpected(std::string("no opener"));
        return opener->reveal(file);
      };
      return answer(r, reveal_saved(*path, *saved, reveal));
    }
    // The push commands have no desktop service: push_token reports an unconfigured state with a
    // null token.
    case Command::push_token: {
      json::object status;
      status["configured"] = false;
      status["token"] = nullptr;
      r.resolver.resolve(std::move(status));
      return;
    }
    case Command::push_delete_token:
    case Command::mobile_background:
      r.resolver.resolve(nullptr);
      return;
    case Command::take_push_route:
      // No pending push route: an empty string.
      r.resolver.resolve(json::string());
      return;
    case Command::mobile_system_bars: {
      // Read so that a call without it is refused like on the mobile build; it has no effect.
      auto dark = trellis::arg_bool(r, "dark");
      if (!dark) return r.resolver.reject(dark.error());
      r.resolver.resolve(nullptr);
      return;
    }
    case Command::mobile_update_check:
    case Command::mobile_update_status:
    case Command::mobile_update_download:
    case Command::mobile_update_install:
    case Command::mobile_update_settings:
      r.resolver.reject(kUnsupported);
      return;
    default:
      // fetch_download and save_download are taken by command_task before this switch, and the
      // main-thread commands never get here.
      base::fail_fast("dispatcher: a command without a task body");
  }
}

asio::awaitable<void> fetch_download_task(const Environment& env, InvokeRecord& r) {
  auto id = trellis::arg_string(r, "id");
  // Each argument is checked in turn; co_return of the reject ends the task at the first failure,
  // before any download state is touched.
  if (!id) co_return r.resolver.reject(id.error());
  auto url = trellis::arg_string(r, "url");
  if (!url) co_return r.resolver.reject(url.error());
  auto name = trellis::arg_string(r, "name");
  if (!name) co_return r.resolver.reject(name.error());
  auto size = trellis::arg_u64(r, "size");
  if (!size) co_return r.resolver.reject(size.error());
  auto channel = trellis::arg_channel(r, "onProgress");
  if (!channel) co_return r.resolver.reject(channel.error());

  fetch::FetchDownloadArgs args;
  args.id = std::move(*id);
  args.url = std::move(*url);
  args.name = std::move(*name);
  args.size = *size;
  // The progress callback owns the channel and sends each progress update through it as JSON text.
  args.on_progress = [channel = std::move(*channel)](std::string json_text) {
    return channel.send(std::move(json_text));
  };
  // Tags the download with its web view, so that on_page_load can cancel it when that view starts
  // loading a new page.
  args.owner_label = r.webview.label();

  auto active = r.app.state<fetch::ActiveDownloads>();
  auto saved = r.app.state<downloads::SavedDownloads>();
  fetch::FetchDownloadContext context;
  context.active = active.get();
  context.saved = saved.get();
  // When the download folder cannot be resolved, the context keeps its default folder.
  if (auto folder = r.app.path().download_dir()) context.downloads_folder = std::move(*folder);
  context.http = env.http;
  context.env = &env.transfer_or_product();
  auto outcome = co_await fetch::fetch_download(std::move(args), std::move(context));
  answer(r, outcome);
}

asio::awaitable<void> save_download_task(const Environment& env, InvokeRecord& r) {
  std::optional<std::string> header;
  if (auto h = r.headers.get("x-file-name")) header = std::string(*h);
  SaveBody body;
  // A raw byte body or a parsed JSON value is passed on; any other body becomes UnparsedJson,
  // which save_download answers with its own message.
  if (auto* raw = std::get_if<trellis::Bytes>(&r.body)) {
    body = std::move(*raw);
  } else if (auto* value = std::get_if<json::value>(&r.body)) {
    body = std::move(*value);
  } else {
    body = UnparsedJson{};
  }
  auto saved = r.app.state<downloads::SavedDownloads>();
  // The folder resolver captures its own App object, so it does not refer into the record the task
  // owns.
  trellis::App app = r.app;
  FolderResolver folder = [app] { return app.path().download_dir(); };
  trellis::Runtime* runtime = &env.runtime_or_process();
  // Save jobs go through run_blocking on the environment's runtime, or the process's when it has
  // none; the pointer is taken once here.
  BlockingRunner blocking = [runtime](SaveJob job) {
    return runtime->run_blocking(std::move(job));
  };
  auto outcome = co_await save_download(*env.files, *saved, std::move(header), std::move(body),
                                        std::move(folder), std::move(blocking));
  answer(r, outcome);
}

// One task per call; it owns the record and settles it.
asio::awaitable<void> command_task(std::shared_ptr<const Environment> env, Command command,
                                   InvokeRecord record) {
  // The coroutine holds its own shared_ptr to the environment and the record by value, so both
  // live until the body settles the call, long after invoke_handler has returned.
  if (command == Command::fetch_download) {
    co_await fetch_download_task(*env, record);
  } else if (command == Command::save_download) {
    co_await save_download_task(*env, record);
  } else {
    run_in_task(command, record);
  }
}

}  // namespace

bool invoke_handler(const std::shared_ptr<const Environment>& env, InvokeRecord& record) {
  auto command = match_command(record.command);
  if (!command) return false;
  // Main-thread commands settle the record before this returns; a task command's record is moved
  // into its coroutine, leaving the caller's record moved-from.
  if (!runs_as_task(*command)) {
    run_on_main(*env, *command, record);
    return true;
  }
  // A download's part loops, sockets and HTTP/3 session stay on the worker its task starts on.
  env->runtime_or_process().spawn(command_task(env, *command, std::move(record)));
  return true;
}

}  // namespace lib
