// The dispatcher of the application's own 24 page commands: the exact name, the arguments by
// their camelCase keys in the table's order, and where the body runs. Eleven commands run to
// their end on the main thread; the thirteen others become one task each on the runtime.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "src/lib/environment.h"
#include "trellis/invoke.h"

namespace lib {

enum class Command {
  // main thread
  launched_hidden,
  focus_main_window,
  autostart_is_enabled,
  autostart_enable,
  autostart_disable,
  read_refresh_token,
  store_refresh_token,
  delete_refresh_token,
  copy_email_signature,
  show_workspace_notification,
  cancel_download,
  // tasks
  fetch_download,
  save_download,
  reveal_download,
  push_token,
  push_delete_token,
  take_push_route,
  mobile_background,
  mobile_system_bars,
  mobile_update_check,
  mobile_update_status,
  mobile_update_download,
  mobile_update_install,
  mobile_update_settings,
};

// The command of exactly this name (byte for byte, case-sensitive), or nothing.
std::optional<Command> match_command(std::string_view name);

bool runs_as_task(Command command);

// The one command that reads a body which is not valid JSON itself: it answers with its own
// message, after its name checks, where the framework would refuse the call before them.
inline constexpr std::string_view kSaveDownloadCommand = "save_download";

// Main thread. False only for a name not in the table (the record is left untouched, so the
// framework answers with its not-found error); otherwise the call is taken and settled once,
// here (main-thread commands) or by its task.
bool invoke_handler(const std::shared_ptr<const Environment>& env, trellis::InvokeRecord& record);

}  // namespace lib
