// The lifecycle hooks: a later launch handed over, page loads, run events. Main thread.
#pragma once

#include <string>
#include <vector>

#include "src/lib/environment.h"
#include "trellis/app.h"
#include "trellis/events.h"
#include "trellis/window.h"

namespace lib {

// A later launch: its arguments (program path first) go to the deep-link handler, and the window
// comes forward unless that launch is the start at log-on. Its working directory is not used.
void on_second_instance(trellis::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// A page that starts loading ends the downloads its web view started. In smoke-test mode the
// first page load that finishes ends the application: 0 when the window is undecorated, else 1.
void on_page_load(trellis::App& app, const Environment& env, const trellis::Webview& webview,
                  const trellis::PageLoadEvent& event);

// At the final exit event every running download is cancelled and its partial file deleted.
// Exit requests are never prevented.
void on_run_event(trellis::App& app, const trellis::RunEvent& event);

}  // namespace lib
