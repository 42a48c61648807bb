// One running instance per log-on session: the first launch claims a name derived from the
// application identifier and receives the arguments and working directory of every later launch;
// a later launch hands its own over and ends.
//
// Windows form: a named mutex in the session's Local\ namespace marks the claim; the running
// instance listens on a named pipe of the same derived name (with the session id), whose only
// permitted user is the current one, and a later launch writes its hand-over there. (On Linux the
// single-instance plugin of the framework keeps its own Unix-socket form.)
#pragma once

#ifdef _WIN32

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

// What a launch hands over: its complete argument list, the program's path first, and its
// working directory, all as UTF-8.
struct InstanceHandOver {
  std::vector<std::string> arguments;
  std::string working_directory;

  friend bool operator==(const InstanceHandOver&, const InstanceHandOver&) = default;
};

// This process's own launch: the arguments of its command line and its working directory.
InstanceHandOver this_launch();

// Called once for every later launch, on the guard's own listening thread; the caller moves it
// to its main thread.
using HandOverReceiver = std::function<void(InstanceHandOver)>;

struct InstanceGuardSettings {
  // How long a later launch keeps trying to reach the running instance, which may be starting
  // up (claimed, not yet listening) or serving another launch.
  std::chrono::milliseconds hand_over_timeout{5000};
  // How long the running instance waits for a connected launch to send its hand-over.
  std::chrono::milliseconds receive_timeout{2000};
};

// The claim of the running instance; dropping it stops listening and gives the name up.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  // Set when this process is the first: it holds the claim. Empty when the hand-over to the
  // running instance was made: this launch should end with exit code 0.
  std::unique_ptr<InstanceGuard> guard;
};

// Claims `identifier` for this log-on session, or hands `launch` to the instance that holds it.
// Fails when the claim can be neither made nor handed over (the running instance does not
// answer within the time-out, or is not this user's).
base::Result<InstanceClaim, SysError> claim_single_instance(
    std::string_view identifier, const InstanceHandOver& launch, HandOverReceiver on_hand_over,
    const InstanceGuardSettings& settings = {});

// The object name derived from an identifier: letters, digits, "." and "-" kept, every other
// byte written as "_" and two upper-case hexadecimal digits, so distinct identifiers never share
// a name and no name holds a "\".
std::string instance_object_name(std::string_view identifier);

}  // namespace platform

#endif  // _WIN32
