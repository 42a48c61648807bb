// Small helpers for tests: a temporary folder, a scoped environment variable, whole files and
// test bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with no value unsets) one environment variable and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Waits until `path` exists (for a file that another process writes elsewhere and then moves
// into place), watching its folder instead of polling; false when `limit` passed first.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit);

// `size` pseudo-random bytes, the same for the same seed, so that a misplaced range or a lost
// block shows in a comparison.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed = 0x9E3779B9u);

}  // namespace test_support
