#include "src/lib/assembly.h"

#include <mutex>
#include <utility>

#include "context/application_context.h"
#include "context/default_icon.h"
#include "src/downloads/downloads.h"
#include "src/fetch/active_downloads.h"
#include "src/lib/context_thread.h"
#include "src/lib/dispatcher.h"
#include "src/lib/hooks.h"
#include "src/lib/setup.h"

namespace lib {

void add_states_and_handlers(trellis::Builder& builder, std::shared_ptr<const Environment> env,
                             std::shared_ptr<AppSlot> slot) {
  builder.manage(std::make_shared<downloads::SavedDownloads>());
  builder.manage(std::make_shared<fetch::ActiveDownloads>(*env->files));
  builder.invoke_handler(
      [env](trellis::InvokeRecord& record) { return invoke_handler(env, record); });
  builder.own_json_errors({std::string(kSaveDownloadCommand)});
  builder.on_page_load(
      [env, slot](const trellis::Webview& webview, const trellis::PageLoadEvent& event) {
        if (slot->app) on_page_load(*slot->app, *env, webview, event);
      });
  builder.setup([env](trellis::App& app) { return setup_app(app, *env); });
}

int run_with(RunOptions options) {
  // The default window icon is the executable's icon resource; here it is registered at start.
  static std::once_flag icon_registered;
  std::call_once(icon_registered, context::register_bundled_icon_resource);

  std::shared_ptr<const Environment> env = options.env;
  auto slot = std::make_shared<AppSlot>();

  // 1. The builder draws this launch's invoke key.
  trellis::Builder builder;
  // 2.-8. The plugins, in their order; the launch flags are read afresh where they matter.
  register_plugins(builder, *env, options.plugins);
  // 9.-10.
  add_states_and_handlers(builder, env, slot);

  // 11. The context, on a thread of its own with an 8 MiB stack.
  std::optional<context::ApplicationContext> built;
  context::AssetTable assets = options.assets();
  auto started = run_on_thread(kContextThreadStackSize, kContextThreadName,
                               [&] { options.build_context(std::move(assets), built); });
  if (!started) {
    base::fail_fast((std::string(kContextThreadFailure) + ": " + started.error()).c_str());
  }
  if (!built) base::fail_fast("the context thread ended without a context");

  // 12. The application; a later launch hands over and ends in here.
  auto host = options.make_host();
  if (!host) base::fail_fast((std::string(kStartFailure) + ": " + host.error()).c_str());
  auto app =
      builder.build(context::to_framework_config(*built, options.build_kind), std::move(*host));
  if (!app) base::fail_fast((std::string(kStartFailure) + ": " + app.error()).c_str());
  slot->app = *app;
  if (options.built) options.built(*app);

  // 13. The event loop, until the application exits.
  const int code = app->run(on_run_event);
  slot->app.reset();
  app->exit_process(code);
  return code;
}

}  // namespace lib
