// The Linux commands of the suites' second process: writes registry values, shows a toast, and
// records how a toast click started it.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/registry_linux.h"
#include "platform/toasts.h"
#include "src/lib/services/utf16le.h"
#include "src/lib/services/workspace_notification.h"
#include "tests/services/helper.h"

namespace services_helper {

std::vector<std::string> start(int argc, char** argv) { return {argv, argv + argc}; }

int run_system_command(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1].rfind("zentrova-pelm:", 0) == 0) {
    // Started by a toast click: the launch URI is the only argument. The log appears whole, so
    // that a test waiting for it never reads half of it.
    const char* log = std::getenv("SERVICES_HELPER_LAUNCH_LOG");
    if (!log) return 2;
    const std::string part = std::string(log) + ".part";
    std::ofstream(part) << args[1] << "\n";
    return std::rename(part.c_str(), log) == 0 ? 0 : 2;
  }
  const std::string& command = args[1];
  if (command == "write-values" && args.size() == 5) {
    // write-values <hive file> <name prefix> <count>: one value per call, each call a new key open.
    auto registry = platform::make_hive_file_registry(args[2]);
    for (int i = 0, n = std::atoi(args[4].c_str()); i < n; ++i) {
      auto key = registry->create_key("Software\\Race", platform::kKeyWrite);
      if (!key) return fail("create");
      auto data = lib::utf16le_bytes(std::to_string(i), true);
      if (!registry->set_value(*key, args[3] + std::to_string(i), platform::kRegSz, data))
        return fail("set");
      (void)registry->close_key(*key);
    }
    return 0;
  }
  if (command == "show-toast" && args.size() == 6 && (args[5] == "stay" || args[5] == "end")) {
    // show-toast <user> <route> <body> stay|end: with "stay" the main loop keeps running to
    // take the toast's click until the test ends this process.
    auto toasts = platform::make_toasts();
    auto r = lib::show_workspace_notification(*toasts, "art.zentrova.pelm", args[2], args[3],
                                              args[4]);
    out(r.ok() ? "true\n" : r.error() + "\n");
    if (args[5] == "stay") {
      for (;;) g_main_context_iteration(nullptr, TRUE);
    }
    return r.ok() ? 0 : 1;
  }
  return 2;
}

}  // namespace services_helper
