// Helpers of the Windows suites: private folders, unique names, the helper program in a second
// process, and a few direct Win32 reads that check what the platform layer wrote.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/downloads/test_support.h"
#include "tests/windows/wine.h"

namespace windows_test {

// A name no other test process uses at the same time: prefix, process id and a counter.
std::string unique_name(const std::string& prefix);

// A folder of its own under the temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A name given as UTF-8 text.
  std::filesystem::path operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

using downloads_test::read_file;
using downloads_test::write_file;
// The alternate stream "path:stream" read through the Win32 file calls.
std::optional<std::string> read_stream(const std::filesystem::path& path, const std::string& stream);
// Sets a file's or folder's last write time (SetFileTime).
void set_last_write(const std::filesystem::path& path, std::uint64_t file_time);
// The names in a folder as UTF-8, without "." and "..", sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The suites' helper program (windows_helper.exe beside the running test executable).
std::filesystem::path helper_path();

// A program running beside the test, its standard output and error collected; killed when it
// goes out of scope.
class Child {
 public:
  // kDiscarded: standard input, output and error go to a temporary file. For children that start
  // long-lived programs of their own (Explorer): those would otherwise keep the output pipe, and
  // with it the test run, open.
  enum class Output { kCollected, kDiscarded };
  explicit Child(const std::vector<std::string>& arguments,
                 const std::filesystem::path& working_directory = {},
                 Output output = Output::kCollected);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return process_ != nullptr; }
  bool wait_for_output(const std::string& text, double seconds);
  // The exit code, or -1 when it had to be killed after the time-out.
  int wait(double seconds);
  std::string output() const;

 private:
  HANDLE process_ = nullptr;
  HANDLE read_end_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_;
};

struct Run {
  int status = -1;
  std::string out;
};
Run run_helper(const std::vector<std::string>& arguments, double timeout_seconds = 30,
               const std::filesystem::path& working_directory = {},
               Child::Output output = Child::Output::kCollected);

// One command-line argument quoted the way CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& argument);

}  // namespace windows_test
