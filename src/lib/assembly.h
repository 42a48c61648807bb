// The program's start-up: the builder with its plugins, states and handlers, the context built on
// its own thread, the application built on a window host, and its event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "context/application_context.h"
#include "context/assets.h"
#include "context/config.h"
#include "src/lib/environment.h"
#include "src/lib/plugins.h"
#include "trellis/app.h"
#include "trellis/host.h"

namespace lib {

inline constexpr const char* kStartFailure = "Zentrova Pelm failed to start";

// The application once it is built, for the handlers that the framework calls without it.
struct AppSlot {
  std::optional<trellis::App> app;
};

// `SavedDownloads`, then `ActiveDownloads`, both empty; then the dispatcher, the page-load
// handler and the setup hook.
void add_states_and_handlers(trellis::Builder& builder, std::shared_ptr<const Environment> env,
                             std::shared_ptr<AppSlot> slot);

struct RunOptions {
  // The window host; made on the main thread when the application is built.
  std::function<base::Result<std::shared_ptr<trellis::Host>, std::string>()> make_host;
  std::shared_ptr<Environment> env;
  // The page folder the context carries; the product's is the embedded one.
  std::function<context::AssetTable()> assets = [] { return context::AssetTable::embedded(); };
  // The body of the context thread; the product's builds the compiled context.
  std::function<void(context::AssetTable, std::optional<context::ApplicationContext>&)>
      build_context = context::context_thread_main;
  PluginOptions plugins;
  // The product's is the one compiled in; a development build loads the page from its server.
  context::BuildKind build_kind = context::compiled_build_kind();
  // Called with the application once it is built, before its loop runs; the product has none.
  std::function<void(trellis::App&)> built;
};

// The whole start-up and the event loop on the calling (main) thread. Returns the loop's exit
// code after handing it to the host's exit_process (a real host ends the process there). A failure
// to start ends the process with its message.
int run_with(RunOptions options);

}  // namespace lib
