// The program: start-up, main window, tray, lifecycle hooks and the page commands.
#pragma once

namespace lib {

// Assembles the application on the desktop host and runs its event loop on the calling (main)
// thread. Never returns: the process ends with the loop's exit code, with 0 in a later launch
// that handed over to the running instance, or at a failure to start with its message.
[[noreturn]] void run();

}  // namespace lib
