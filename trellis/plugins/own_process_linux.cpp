/*
 * Reads what this process was started with: its arguments from /proc, its working directory from
 * the standard library, and its executable path from the platform layer.
 */
#include "trellis/plugins/own_process.h"

#include "platform/process.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <filesystem>

namespace trellis::plugins {

std::vector<std::string> own_arguments() {
  // NUL-terminated arguments, in order; an argument may itself be empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Example: the bytes "a\0\0b\0" give "a", "" and "b". The last NUL sets start to the size, which
  // ends the loop without adding an empty trailing argument. An unreadable file gives no bytes and
  // so no arguments.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string own_working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

base::Result<std::string, std::string> own_executable() {
  auto exe = platform::make_current_process()->module_file_name();
  if (!exe) return base::unexpected(std::string("the path of the running program is not known"));
  return platform::native_path_to_text(*exe);
}

}  // namespace trellis::plugins
