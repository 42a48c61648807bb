// The commands of the suites' second process that both systems use: storing and reading tokens
// through the vault.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/credentials.h"
#include "src/lib/services/vault.h"
#include "tests/services/helper.h"

namespace services_helper {

// The flush makes the bytes reach a parent reading the pipe before this process ends or blocks.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  out(text);
  return 1;
}

}  // namespace services_helper

// Exit status 2 means no command matched; 1 means a command failed, with its error text on
// standard output.
int main(int argc, char** argv) {
  using services_helper::fail;
  const std::vector<std::string> args = services_helper::start(argc, argv);
  if (args.size() < 2) return 2;
  const std::string& command = args[1];
  // The vault calls are given only the program path, not the command's arguments.
  const std::vector<std::string> process_args = {args[0]};

  if (command == "store-token" && args.size() == 4) {
    auto store = platform::make_credential_store();
    auto r = lib::store_refresh_token(*store, args[2], process_args, args[3]);
    return r.ok() ? 0 : fail(r.error());
  }
  if (command == "read-token" && args.size() == 3) {
    auto store = platform::make_credential_store();
    auto r = lib::read_refresh_token(*store, args[2], process_args);
    if (!r.ok()) return fail(r.error());
    services_helper::out(*r);
    return 0;
  }
  // Commands that only one system's suites use are handled in that system's own helper file.
  return services_helper::run_system_command(args);
}
