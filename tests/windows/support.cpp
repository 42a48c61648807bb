/*
 * Support for the Windows suites: names unique across processes and threads, the helper program's
 * path, command-line quoting, and `Child`, which starts a program. A `Child`'s standard output and
 * error go either to a pipe or to a delete-on-close temporary file. With a pipe, a reader thread
 * appends to `out_` under `mutex_` and signals `more_`; `wait_for_output` sleeps on that signal.
 * `wait` ends the process and joins the reader. `run_helper` puts the helper's path first, runs
 * it, and returns its exit status and collected output.
 */
#include "tests/windows/support.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace windows_test {

namespace fs = std::filesystem;

// The process id separates concurrent test processes; the atomic counter separates calls within
// one process, including calls from different threads.
std::string unique_name(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  return prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount64() % 1000000) + "-" + std::to_string(counter++);
}

fs::path helper_path() {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
  return fs::path(std::wstring(self, n)).parent_path() / L"windows_helper.exe";
}

// Arguments without blanks, tabs, newlines or quotes, and not empty, pass as they are. Backslashes
// matter only before a quote. For example, `a b\` becomes `"a b\\"`: the trailing backslash is
// doubled so that it does not escape the closing quote.
std::wstring quote_argument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < a.size() && a[i] == L'\\') ++i, ++backslashes;
    if (i == a.size()) {
      out.append(backslashes * 2, L'\\');  // before the closing quote
      break;
    }
    // Backslashes before a literal quote are doubled, and one more escapes the quote itself: `\"`
    // becomes `\\\"`.
    if (a[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += a[i];
  }
  return out + L"\"";
}

Child::Child(const std::vector<std::string>& arguments, const fs::path& working_directory,
             Output output) {
  // The handles are inheritable so that the child can use the sink as its standard handles.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (output == Output::kDiscarded) {
    // A temporary file, gone when its last holder closes it: whatever the child starts in turn
    // holds nothing of ours open. (Under Wine the null device would not do: a child whose
    // standard handles have no Unix file keeps the Unix ones of its parent, our test runner's.)
    const fs::path sink = fs::temp_directory_path() / unique_name("pelm-discarded");
    write_end = CreateFileW(sink.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr);
  } else if (CreatePipe(&read_end_, &write_end, &sa, 0)) {
    // The read end stays out of the child, so only our side can read the pipe.
    SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
  }
  // With neither a file nor a pipe, no process is started and `started()` reports false.
  if (!write_end || write_end == INVALID_HANDLE_VALUE) return;
  std::wstring command;
  for (const auto& a : arguments) {
    if (!command.empty()) command += L' ';
    command += quote_argument(platform::path_from_utf8(a).native());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = output == Output::kDiscarded ? write_end : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  const fs::path program = platform::path_from_utf8(arguments.at(0));
  // The command buffer is passed writable because CreateProcessW may modify it. Inheritance is on
  // so the child receives the sink.
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                     nullptr, working_directory.empty() ? nullptr : working_directory.c_str(), &si,
                     &pi)) {
    process_ = pi.hProcess;
    CloseHandle(pi.hThread);
  }
  CloseHandle(write_end);  // the child holds the only write end now
  if (!read_end_) return;
  // The loop ends when ReadFile fails or reads nothing, which happens once every write end is
  // closed.
  reader_ = std::thread([this] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end_, buf, sizeof buf, &n, nullptr) && n > 0) {
      {
        std::lock_guard lock(mutex_);
        out_.append(buf, n);
      }
      more_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      output_ended_ = true;
    }
    more_.notify_all();
  });
}

Child::~Child() {
  if (process_) {
    // A child still running is killed with code 99, then waited for fully before its handle is
    // closed.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
  }
  if (reader_.joinable()) reader_.join();
  if (read_end_) CloseHandle(read_end_);
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The `output_ended_` check lets a child that exits early end the wait at once instead of after
  // the full limit.
  more_.wait_for(lock, limit,
                 [&] { return output_ended_ || out_.find(text) != std::string::npos; });
  return out_.find(text) != std::string::npos;
}

int Child::wait(std::chrono::milliseconds limit) {
  if (!process_) return -1;
  if (WaitForSingleObject(process_, DWORD(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, INFINITE);
    // Joins the reader even after a kill, so `output()` afterwards holds everything the child
    // wrote.
    if (reader_.joinable()) reader_.join();
    return -1;
  }
  if (reader_.joinable()) reader_.join();
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return int(code);
}

std::string Child::output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

Run run_helper(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
               const fs::path& working_directory, Child::Output output) {
  // The helper's path becomes both the program to start and the first word of its command line.
  std::vector<std::string> argv = {platform::path_to_utf8_lossy(helper_path())};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child child(argv, working_directory, output);
  Run run;
  run.status = child.wait(limit);
  run.out = child.output();
  return run;
}

}  // namespace windows_test
