/*
 * Builds a test application over a temporary folder. The constructor creates the folders and wires
 * one environment out of the shared memory doubles, the system files and a runtime built with
 * settings {2, 2}. Each run then makes a fresh headless host, points its known folders into the
 * temporary folder, applies `prepare`, queues the script and hands everything to `lib::run_with`.
 * Arguments are read through a lambda under a mutex, so `set_args` between runs changes what the
 * next start-up sees.
 */
#include "tests/lib/lib_fixture.h"

#include "trellis/runtime.h"

namespace lib_test {

LibApp::LibApp(std::vector<std::string> extra_args) {
  set_args(std::move(extra_args));
  // Created up front so that tests can place files beside the program, such as the uninstall.exe
  // that marks an installed build.
  fs::create_directories(program().parent_path());
  fs::create_directories(downloads());
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  // The process double reports the same path that `set_args` puts first in the arguments.
  process->exe_path = program().string();
  runtime_ = std::make_unique<trellis::Runtime>(trellis::RuntimeSettings{2, 2});
  env = std::make_shared<lib::Environment>();
  // Read lazily on each call, so arguments set after construction reach later runs; it captures
  // `this`, so the fixture must outlive every use of `env`.
  env->arguments = [this] { return args(); };
  env->registry = registry;
  env->process = process;
  env->credentials = credentials;
  env->clipboard = clipboard;
  // Any wait while opening the clipboard costs no time.
  env->clipboard_open.sleep = [](std::chrono::milliseconds) {};
  env->toasts = toasts;
  env->files = &platform::system_files();
  env->runtime = runtime_.get();
  // Built once from the files chosen here; a test that later replaces `env->files` does not
  // rebuild it.
  env->transfer = lib::transfer_env(*runtime_, *env->files);
  plugins.instance_dir = dir_.path() / "run";
  plugins.notification_toasts = toasts;
}

void LibApp::set_args(std::vector<std::string> extra_args) {
  std::lock_guard lock(args_mutex_);
  // Reset to the program path alone, then extended; e.g. {"--autostart"} becomes {program,
  // "--autostart"}.
  args_.assign(1, program().string());
  args_.insert(args_.end(), extra_args.begin(), extra_args.end());
}

std::vector<std::string> LibApp::args() const {
  std::lock_guard lock(args_mutex_);
  return args_;
}

int LibApp::run(std::function<void(HeadlessHost&)> script) {
  trellis::headless::Settings settings;
  settings.wait = kLongWait;
  // Replaces any earlier host, so `host()` always refers to the last run.
  host_ = std::make_shared<HeadlessHost>(settings);
  host_->set_known_folder(trellis::KnownFolder::roaming_app_data, roaming());
  host_->set_known_folder(trellis::KnownFolder::local_app_data, dir_.path() / "local");
  host_->set_known_folder(trellis::KnownFolder::downloads, downloads());
  // Runs before the script is queued, so faults set here are in place from the first step of
  // start-up.
  if (prepare) prepare(*host_);
  host_->drive(std::move(script));
  lib::RunOptions options;
  options.make_host = [host =
                           host_]() -> base::Result<std::shared_ptr<trellis::Host>, std::string> {
    return std::shared_ptr<trellis::Host>(host);
  };
  options.env = env;
  options.assets = [] { return context::AssetTable(); };
  options.build_context = [hook = on_context_thread](
                               context::AssetTable assets,
                               std::optional<context::ApplicationContext>& out) {
    if (hook) hook();
    context::context_thread_main(std::move(assets), out);
  };
  options.plugins = plugins;
  options.build_kind = build_kind;
  // Set when the application is built and reset once `run_with` returns, so no handle outlives the
  // run's loop.
  options.built = [this](trellis::App& built) { app = built; };
  const int code = lib::run_with(std::move(options));
  app.reset();
  return code;
}

Answer call(HeadlessHost& host, std::string command, json::value args) {
  Call c;
  c.command = std::move(command);
  c.args = std::move(args);
  return host.invoke(c);
}

}  // namespace lib_test
