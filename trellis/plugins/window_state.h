// The window-state persistence ("window-state"): remembers the parts of each window's state that
// the flags select, in one JSON file in the application's roaming data folder, keyed by window
// label. A window's state is restored when the window is created and saved for every window at
// the final exit event (and on "save_window_state"). While a window is maximised, full screen,
// minimised or hidden its normal size and position are kept from when it last was shown normally,
// so a maximised window still comes back with its normal geometry behind it. The file is replaced
// in one step; parts the flags leave out are neither written nor applied, and entries of windows
// that do not exist in this run are kept.
//
// Page commands: `filename` (the file name), `restore_state` {label, flags} and
// `save_window_state` {flags}.
#pragma once

#include "trellis/plugin.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::plugins {

inline constexpr std::string_view kWindowStateName = "window-state";

// One bit per part of a window's state.
namespace state_flags {
inline constexpr std::uint32_t kSize = 0x01;
inline constexpr std::uint32_t kPosition = 0x02;
inline constexpr std::uint32_t kMaximized = 0x04;
inline constexpr std::uint32_t kVisible = 0x08;
inline constexpr std::uint32_t kDecorations = 0x10;
inline constexpr std::uint32_t kFullscreen = 0x20;
inline constexpr std::uint32_t kAll = 0x3F;
}  // namespace state_flags

struct WindowStateSettings {
  // A plain file name inside the roaming application-data folder of the identifier.
  std::string filename = ".window-state.json";
  std::uint32_t flags = state_flags::kAll;
  // Windows whose state is never saved or restored.
  std::vector<std::string> denylist;
  // Windows whose state is saved but not restored when they are created.
  std::vector<std::string> skip_initial_state;
};

std::unique_ptr<Plugin> make_window_state(WindowStateSettings settings = {});

}  // namespace trellis::plugins
