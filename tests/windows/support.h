// Helpers of the Windows suites: unique names and the helper program in a second process; the
// private folders and file helpers are those of the suites on real files (tests/downloads).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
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

// The bound on a wait that should succeed (a second process, a hand-over): far above any run
// under Wine on a busy machine, so that a slow machine makes a case slower and never fails it.
inline constexpr std::chrono::milliseconds kLongWait = std::chrono::seconds(60);

// A name no other test process uses at the same time: prefix, process id and a counter.
std::string unique_name(const std::string& prefix);

using downloads_test::read_file;
using downloads_test::TempFolder;
using downloads_test::write_file;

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
  // Sleeps until the output holds `text` (true), the output ends or the time is up.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = kLongWait);
  // The exit code, or -1 when it had to be killed after the time-out.
  int wait(std::chrono::milliseconds limit = kLongWait);
  std::string output() const;

 private:
  HANDLE process_ = nullptr;
  HANDLE read_end_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable more_;
  std::string out_;
  bool output_ended_ = false;
};

struct Run {
  int status = -1;
  std::string out;
};
Run run_helper(const std::vector<std::string>& arguments,
               std::chrono::milliseconds limit = kLongWait,
               const std::filesystem::path& working_directory = {},
               Child::Output output = Child::Output::kCollected);

// One command-line argument quoted the way CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& argument);

}  // namespace windows_test
