// Test peers as child processes (Caddy, ngtcp2's example server): a free loopback port for them,
// starting one with an environment of its own, and stopping it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A port free on 127.0.0.1 for both TCP and UDP right now, or 0. Another process may take it
// before the peer binds it: callers start the peer again on another port when that happens.
std::uint16_t free_port();

// Starts `args` (the program looked up in PATH) in `work`, with `env` as its whole environment
// and its output appended to `log`; the pid, or -1. The child is killed when the thread that
// started it ends, so no peer outlives a crashed test: start peers from the test's main thread.
pid_t spawn_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::filesystem::path& work, const std::filesystem::path& log);

// True once `pid` has ended (it is reaped then).
bool process_exited(pid_t pid);

// SIGTERM, then SIGKILL after five seconds; reaps the child.
void stop_process(pid_t pid);

}  // namespace test_support
