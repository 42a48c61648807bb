// The Linux commands of the suites' second process: writes registry values, shows a toast, and
// records how a toast click started it.
#include <glib.h>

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
    // Started by a toast click: the launch URI is the only argument.
    const char* log = std::getenv("SERVICES_HELPER_LAUNCH_LOG");
    if (!log) return 2;
    std::ofstream(log, std::ios::app) << args[1] << "\n";
    return 0;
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
  if (command == "show-toast" && args.size() == 6) {
    // show-toast <user> <route> <body> <seconds to keep the main loop running>
    auto toasts = platform::make_toasts();
    auto r = lib::show_workspace_notification(*toasts, "art.zentrova.pelm", args[2], args[3],
                                              args[4]);
    out(r.ok() ? "true\n" : r.error() + "\n");
    const gint64 end = g_get_monotonic_time() + gint64(std::atof(args[5].c_str()) * 1e6);
    while (g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return r.ok() ? 0 : 1;
  }
  return 2;
}

}  // namespace services_helper
