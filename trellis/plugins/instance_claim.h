// Private to the single-instance guard: the operating system's part. The running instance holds a
// Claim; a later launch finds it and hands its launch over. Here: a lock file held with flock(2)
// for the instance's life (the kernel drops it when the process dies, so a crash never blocks the
// next start) and a Unix stream socket beside it that takes the hand-overs; both in a folder only
// this user can enter. Windows does the same with a named mutex and a named pipe.
#pragma once

#include "base/result.h"
#include "trellis/events.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace trellis::plugins::instance {

struct Options {
  std::string identifier;
  std::filesystem::path runtime_dir;  // empty: the session's runtime folder
  std::chrono::milliseconds timeout{5000};
};

// Held by the running instance. Destroying it stops taking hand-overs and frees the name.
class Claim {
 public:
  virtual ~Claim() = default;
};

// This launch found the running instance, which took its launch.
struct HandedOver {};

using Outcome = std::variant<std::unique_ptr<Claim>, HandedOver>;

// Called on the claim's own thread for each hand-over that arrives.
using OnLaunch = std::function<void(SecondLaunch launch)>;

// Claims the instance, or hands `own` to the instance that holds it.
base::Result<Outcome, std::string> claim(const Options& options, const SecondLaunch& own,
                                         OnLaunch on_launch);

// The folder and file names the claim uses, for tests and messages.
struct Names {
  std::filesystem::path folder;
  std::filesystem::path socket;
  std::filesystem::path lock;
};
base::Result<Names, std::string> names_for(const Options& options);

// The hand-over as it travels: magic, body length, then the argument count, each argument and
// the working directory, every length a 32-bit count of bytes.
std::string encode_launch(const SecondLaunch& launch);
// The body (what follows the magic and the length); nothing when it is malformed.
std::optional<SecondLaunch> decode_launch_body(std::string_view body);

}  // namespace trellis::plugins::instance
