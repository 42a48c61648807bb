// The thread that builds the application context: a stack of 8 MiB, started and joined by the
// main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace lib {

inline constexpr std::size_t kContextThreadStackSize = 8'388'608;
inline constexpr const char* kContextThreadName = "pelm-context";
inline constexpr const char* kContextThreadFailure = "unable to create thread with 8MiB stack";

// Runs body on a new thread with exactly this stack size and name, and waits for it to end.
// Error: the system's error text when the thread cannot be started.
base::Result<void, std::string> run_on_thread(std::size_t stack_size, const char* name,
                                              std::function<void()> body);

}  // namespace lib
