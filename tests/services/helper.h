// The second process of the integration suites, on Linux and on Windows. The commands both
// systems' suites use are in helper_main.cpp; each system's own are in its helper_<system>.cpp.
#pragma once

#include <string>
#include <vector>

namespace services_helper {

// Writes the bytes to standard output as they are, flushed.
void out(const std::string& text);
// out(text), then the exit status of a failed command.
int fail(const std::string& text);

// Sets up the standard streams and gives the program's arguments as UTF-8, program path first.
std::vector<std::string> start(int argc, char** argv);
// Runs a command that only this system's suites use: its exit status, or 2 when `args` names none.
int run_system_command(const std::vector<std::string>& args);

}  // namespace services_helper
