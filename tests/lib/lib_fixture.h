// The program's start-up run on the headless host, with memory doubles for the registry, the
// process, the credential store, the clipboard and the toasts, real files in a temporary folder,
// and a launch's arguments chosen by the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/memory/clipboard_memory.h"
#include "platform/memory/credentials_memory.h"
#include "platform/memory/files_forwarding.h"
#include "platform/memory/process_memory.h"
#include "platform/memory/registry_memory.h"
#include "platform/memory/toasts_memory.h"
#include "src/lib/assembly.h"
#include "tests/support/temp_dir.h"
#include "trellis/host/headless/headless_host.h"

namespace lib_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using trellis::headless::Answer;
using trellis::headless::Call;
using trellis::headless::HeadlessHost;

// The bound on a wait that should succeed (work on the runtime's threads, a page call): far above
// any normal run, so that a busy machine makes a case slower and never fails it.
inline constexpr std::chrono::milliseconds kLongWait = std::chrono::seconds(60);

inline const std::string kIdentifier = "art.zentrova.pelm";
inline const std::string kProductName = "Zentrova Pelm";

class LibApp {
 public:
  // The program path comes first, as the system hands it over.
  explicit LibApp(std::vector<std::string> extra_args = {});

  fs::path root() const { return dir_.path(); }
  fs::path program() const { return dir_.path() / "app" / "zentrova-pelm"; }
  fs::path roaming() const { return dir_.path() / "roaming"; }
  fs::path app_data() const { return roaming() / kIdentifier; }
  fs::path downloads() const { return dir_.path() / "Downloads"; }

  void set_args(std::vector<std::string> extra_args);
  std::vector<std::string> args() const;

  // Runs the whole start-up on a fresh headless host; `script` drives the running application.
  // Returns the exit code.
  int run(std::function<void(HeadlessHost&)> script);
  // The host of the last run (kept for looking at its records afterwards).
  HeadlessHost& host() { return *host_; }

  std::shared_ptr<platform::MemoryRegistry> registry = std::make_shared<platform::MemoryRegistry>();
  std::shared_ptr<platform::MemoryProcess> process = std::make_shared<platform::MemoryProcess>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<platform::MemoryClipboard> clipboard =
      std::make_shared<platform::MemoryClipboard>();
  std::shared_ptr<platform::MemoryToasts> toasts = std::make_shared<platform::MemoryToasts>();
  std::shared_ptr<lib::Environment> env;
  lib::PluginOptions plugins;
  context::BuildKind build_kind = context::BuildKind::release;
  // Called with the host before each run (faults, folders).
  std::function<void(HeadlessHost&)> prepare;
  // Called on the thread that builds the context, before it builds it.
  std::function<void()> on_context_thread;
  // The application of the running start-up, from its build to the end of its loop.
  std::optional<trellis::App> app;

 private:
  test_support::TempDir dir_;
  mutable std::mutex args_mutex_;
  std::vector<std::string> args_;
  std::unique_ptr<trellis::Runtime> runtime_;
  std::shared_ptr<HeadlessHost> host_;
};

// The system's files, every call forwarded, for doubles that change one of them.
using platform::ForwardingFiles;

// One call of an application command from the main window's page.
Answer call(HeadlessHost& host, std::string command, json::value args = json::object());

}  // namespace lib_test
