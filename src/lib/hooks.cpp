/*
 * Bodies of the lifecycle hooks, tying launches, page loads and exit to the window, the download
 * registry and the launch flags.
 */
#include "src/lib/hooks.h"

#include "src/fetch/active_downloads.h"
#include "src/lib/setup.h"
#include "trellis/plugins/deep_link.h"

namespace lib {

void on_second_instance(trellis::App& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  (void)cwd;
  if (auto deep_link = app.try_state<trellis::plugins::DeepLink>()) {
    (void)deep_link->handle_second_launch(app, args);
  }
  if (!has_flag(args, kAutostartFlag)) show_main_window(app);
}

void on_page_load(trellis::App& app, const Environment& env, const trellis::Webview& webview,
                  const trellis::PageLoadEvent& event) {
  if (event.kind == trellis::PageLoadKind::started) {
    // Matches the owner label that fetch_download_task gives each download.
    app.state<fetch::ActiveDownloads>()->cancel_downloads_of(webview.label());
  }
  if (!has_flag(env.arguments(), kSmokeTestFlag)) return;
  if (event.kind != trellis::PageLoadKind::finished) return;
  auto window = webview.window();
  // No window counts as a failed check and leads to exit code 1.
  auto decorated = window ? window->is_decorated()
                          : base::Result<bool, std::string>(base::unexpected(std::string()));
  // 0 only when the decoration query succeeded and reported false.
  app.exit(decorated && !*decorated ? 0 : 1);
}

void on_run_event(trellis::App& app, const trellis::RunEvent& event) {
  if (std::holds_alternative<trellis::Exit>(event)) {
    // Every other run event passes without effect.
    app.state<fetch::ActiveDownloads>()->cancel_all_downloads();
  }
}

}  // namespace lib
