// The setup hook, the main window and the tray. Everything here runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/lib/environment.h"
#include "trellis/app.h"
#include "trellis/events.h"
#include "trellis/window.h"

namespace lib {

inline constexpr std::string_view kMainWindowLabel = "main";
// The first-run marker in the roaming application-data folder of the identifier: the autostart
// default has been applied once and is never applied again.
inline constexpr std::string_view kAutostartMarkerName = ".autostart-default";
// A build is installed when its executable has this regular file beside it.
inline constexpr std::string_view kUninstallerName = "uninstall.exe";

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayShowText = "Zentrova Pelm 열기";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitText = "종료";
// The process ends with this when the application has no default window icon.
inline constexpr const char* kMissingIconMessage = "Zentrova app icon is bundled";

// The window "main", or nothing when there is none.
std::optional<trellis::WebviewWindow> main_webview_window(const trellis::App& app);

// Shows, unminimises and focuses the window "main"; each failure is ignored and the next step
// still runs. Nothing happens when there is no such window.
void show_main_window(const trellis::App& app);

// The setup hook: the window's frame, its visibility by the launch flags, the first-run
// autostart default, the stale-partial sweep and the tray. An error (frame or tray) ends the
// process through the framework.
base::Result<void, std::string> setup_app(trellis::App& app, const Environment& env);

// Switches the start at log-on on once, at the first run of an installed build from a process
// that is not elevated, and leaves the marker that it was done. Every condition that does not
// hold ends it silently; a failed enable removes the marker so that the next start tries again.
void apply_autostart_default(const trellis::App& app, const Environment& env);

void on_tray_menu_event(trellis::App& app, const trellis::MenuEvent& event);
// Only the left button's release over the icon shows the window.
void on_tray_icon_event(trellis::App& app, const trellis::TrayIconEvent& event);

}  // namespace lib
