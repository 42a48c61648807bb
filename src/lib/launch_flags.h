// The launch flags: whole process arguments compared byte for byte. Nothing stores them; every
// place that needs one reads the process's arguments again.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

inline constexpr std::string_view kSmokeTestFlag = "--smoke-test";
inline constexpr std::string_view kAutostartFlag = "--autostart";

using Arguments = std::vector<std::string>;

// The process's arguments as the system started it, the program path first, each byte for byte
// (here from /proc/self/cmdline). Empty when they cannot be read. Any thread.
Arguments process_arguments();

// Where the handlers read the arguments from; the product's reads process_arguments() at each
// call. Any thread.
using ArgumentSource = std::function<Arguments()>;

// True when some argument, the program path included, equals the flag exactly: another letter
// case, a value appended or the flag inside a longer argument does not count.
bool has_flag(std::span<const std::string> arguments, std::string_view flag);

}  // namespace lib
