/*
 * Starts a program with posix_spawn, passing it this process's environment.
 */
#include "trellis/plugins/process.h"

#include <cerrno>
#include <cstring>

#include <spawn.h>

extern char** environ;

namespace trellis::plugins {

base::Result<void, std::string> spawn_program(const std::string& executable,
                                              const std::vector<std::string>& args) {
  // The arguments are copied because argv needs mutable char pointers. An empty list becomes just
  // the executable as argv[0].
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(executable);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // No shell: every argument reaches the program as it is.
  int rc = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return base::unexpected("cannot start " + executable + ": " + std::strerror(rc));
  return {};
}

}  // namespace trellis::plugins
