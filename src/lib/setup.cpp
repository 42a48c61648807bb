#include "src/lib/setup.h"

#include <filesystem>
#include <system_error>

#include <boost/asio/post.hpp>

#include "src/downloads/downloads.h"
#include "src/lib/services/autostart.h"
#include "trellis/tray.h"

namespace lib {

namespace fs = std::filesystem;

std::optional<trellis::WebviewWindow> main_webview_window(const trellis::App& app) {
  return app.get_webview_window(kMainWindowLabel);
}

void show_main_window(const trellis::App& app) {
  auto window = main_webview_window(app);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

namespace {

bool is_installed_build(platform::Process& process) {
  auto exe = process.module_file_name();
  if (!exe) return false;
  const fs::path folder = fs::path(*exe).parent_path();
  if (folder.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(folder / kUninstallerName, ec);
}

// Default and limited tokens may write the user's start-up entry for the user who runs the
// program; a full (elevated) token would often be another account's.
bool runs_unelevated(platform::Process& process) {
  auto token = process.open_process_token(platform::kTokenQuery);
  if (!token) return false;
  auto type = process.token_elevation_type(*token);
  process.close_handle(*token);
  return type && (*type == platform::kTokenElevationTypeDefault ||
                  *type == platform::kTokenElevationTypeLimited);
}

// A file or a folder of that name counts; so does a path whose state cannot be read.
bool something_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The marker, new, holding "1". False when it could not be made; a partly made one is gone.
bool write_marker(platform::Files& files, const fs::path& marker) {
  auto created = files.create_new(marker);
  if (!created) return false;
  platform::FileHandle file = std::move(*created);
  if (!files.write(file, "1")) {
    (void)files.delete_file(marker);
    (void)file.close();
    return false;
  }
  (void)file.close();
  return true;
}

}  // namespace

void apply_autostart_default(const trellis::App& app, const Environment& env) {
  if (!is_installed_build(*env.process)) return;
  if (!runs_unelevated(*env.process)) return;
  auto folder = app.path().app_data_dir();
  if (!folder) return;
  const fs::path marker = *folder / kAutostartMarkerName;
  if (something_exists(marker)) return;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return;
  if (!write_marker(*env.files, marker)) return;
  auto enabled = enable_autostart(*env.registry, *env.process, app.config().product_name);
  // Without the entry the default is not applied yet: the next start tries again.
  if (!enabled) (void)env.files->delete_file(marker);
}

base::Result<void, std::string> setup_app(trellis::App& app, const Environment& env) {
  // 1. Frame: the page draws its own title bar; the system's shadow stays around the window.
  if (auto window = main_webview_window(app)) {
    if (auto r = window->set_decorations(false); !r) return r;
    if (auto r = window->set_shadow(true); !r) return r;
  }

  // 2. Visibility by the launch flags.
  const Arguments args = env.arguments();
  const bool smoke = has_flag(args, kSmokeTestFlag);
  if (auto window = main_webview_window(app)) {
    if (smoke || has_flag(args, kAutostartFlag)) {
      (void)window->hide();
    } else {
      (void)window->show();
      (void)window->set_focus();
    }
  }

  // 3. The first-run autostart default; a self-test never changes the user's start-up entry.
  if (!smoke) apply_autostart_default(app, env);

  // 4. Stale partial downloads, swept on the blocking pool; nothing waits for the job.
  if (auto downloads = app.path().download_dir()) {
    boost::asio::post(env.runtime_or_process().blocking_pool(),
                      [files = env.files, folder = std::move(*downloads)] {
                        downloads::remove_stale_partials(*files, folder);
                      });
  }

  // 5. Tray.
  trellis::Menu menu;
  menu.items.push_back({std::string(kTrayShowId), std::string(kTrayShowText), true});
  menu.items.push_back({std::string(kTrayQuitId), std::string(kTrayQuitText), true});
  const auto& icon = app.config().default_window_icon;
  if (!icon) base::fail_fast(kMissingIconMessage);
  auto tray = trellis::TrayBuilder(std::string(kTrayId))
                  .icon(*icon)
                  .tooltip(app.config().product_name)
                  .menu(std::move(menu))
                  .show_menu_on_left_click(false)
                  .on_menu_event(on_tray_menu_event)
                  .on_tray_icon_event(on_tray_icon_event)
                  .build(app);
  if (!tray) return base::unexpected(tray.error());
  return {};
}

void on_tray_menu_event(trellis::App& app, const trellis::MenuEvent& event) {
  if (event.id == kTrayShowId) {
    show_main_window(app);
  } else if (event.id == kTrayQuitId) {
    app.exit(0);
  }
}

void on_tray_icon_event(trellis::App& app, const trellis::TrayIconEvent& event) {
  const auto* click = std::get_if<trellis::TrayClick>(&event.kind);
  if (click && click->button == trellis::MouseButton::left &&
      click->state == trellis::ButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace lib
