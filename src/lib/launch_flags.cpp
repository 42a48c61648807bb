#include "src/lib/launch_flags.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace lib {

Arguments process_arguments() {
  // Each argument ends with a NUL, an empty one included; the program path comes first.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Arguments out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    out.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return out;
}

bool has_flag(std::span<const std::string> arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [flag](const std::string& a) { return a == flag; });
}

}  // namespace lib
