// The desktop host: GTK 3 windows, one WebKitGTK web view in each, the GLib main loop of the
// calling thread as the window event loop, and a GtkStatusIcon as the tray.
//
// An application creates it on its main thread, builds on it and runs:
//
//   auto host = trellis::gtk::make_host();
//   if (!host) { /* no display: print host.error() */ }
//   auto app = builder.build(std::move(config), *host);
//   int code = app->run(on_run_event);
//   app->exit_process(code);  // ends the web processes, then the process, with the code
//
// The application's own origin is the custom scheme of the settings on the host "localhost"
// ("trellis://localhost"): a secure context, answered by the framework's serving layer, with
// page calls posted to it as fetch requests. A development build's server (Config::dev_url)
// counts as the own origin too: its pages get the page script and the framework's policy, and
// their calls to the scheme are answered under CORS; no other origin's are.
#pragma once

#include "base/result.h"
#include "trellis/host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trellis::gtk {

struct Settings {
  // The scheme of the own origin; lower-case letters only, and not one WebKit knows itself.
  std::string scheme = "trellis";
  // Whether the web inspector may be opened (internal_toggle_devtools); off unless the
  // application turns it on, as its development build does.
  bool devtools = false;
  // The page (HTML) a window shows in place of one that failed to load, from the failed address
  // and the web view's reason, shown under that address so that a reload tries it again. Unset,
  // or nothing for that address: the web view's own error page.
  std::function<std::optional<std::string>(std::string_view url, std::string_view reason)>
      load_error_page;
};

// Initialises GTK on the calling thread, which becomes the main thread. Fails when no display
// can be opened or the scheme is not usable. One host per process.
base::Result<std::shared_ptr<Host>, std::string> make_host(Settings settings = {});

}  // namespace trellis::gtk
