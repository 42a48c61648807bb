// The Windows commands of the suites' second process: reads and holds the clipboard, claims the
// single instance, reveals a file, keeps Wine's desktop up, and loads its own default window icon
// (it has no icon resource).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "context/default_icon.h"
#include "platform/files.h"
#include "platform/instance_guard.h"
#include "platform/reveal.h"
#include "tests/services/helper.h"
#include "tests/windows/clipboard_read.h"

namespace services_helper {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += kHex[c >> 4], s += kHex[c & 15];
  return s;
}

}  // namespace

std::vector<std::string> start(int, char**) {
  _setmode(_fileno(stdout), _O_BINARY);  // the tests compare bytes, not text-mode line ends
  // From the wide command line: argv holds the arguments in the ANSI code page.
  return platform::this_launch().arguments;
}

int run_system_command(const std::vector<std::string>& args) {
  const std::string& command = args[1];
  if (command == "clipboard-read" && args.size() == 2) {
    // "<text as hex> <HTML Format as hex or ->"
    auto contents = windows_test::read_clipboard();
    if (!contents) return fail("cannot open the clipboard");
    out(hex(contents->unicode_text) + " " + (contents->html ? hex(*contents->html) : "-"));
    return 0;
  }
  if (command == "clipboard-hold" && args.size() == 3) {
    // clipboard-hold <event name>: holds the clipboard open, as another program may, until the
    // test sets the named event.
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, platform::path_from_utf8(args[2]).c_str());
    if (!release) return fail("no release event");
    if (!windows_test::open_clipboard_patiently()) return fail("cannot open the clipboard");
    out("held\n");
    WaitForSingleObject(release, INFINITE);
    CloseClipboard();
    CloseHandle(release);
    return 0;
  }
  if (command == "claim" && args.size() >= 4 && (args[3] == "stay" || args[3] == "end")) {
    // claim <identifier> stay|end [extra arguments handed over]: the instance it becomes serves
    // until the test ends it ("stay") or ends at once ("end").
    platform::InstanceGuardSettings settings;
    auto claim = platform::claim_single_instance(
        args[2], platform::this_launch(),
        [](platform::InstanceHandOver h) {
          std::string line = "received";
          for (const auto& a : h.arguments) line += " [" + a + "]";
          out(line + " in [" + h.working_directory + "]\n");
        },
        settings);
    if (!claim) return fail("claim failed " + std::to_string(claim.error().code) + "\n");
    if (!claim->guard) {
      out("handed-over\n");
      return 0;
    }
    out("first\n");
    if (args[3] == "stay") Sleep(INFINITE);
    return 0;
  }
  if (command == "reveal" && args.size() == 3) {
    // Explorer, which this starts, outlives the helper: run it with discarded output.
    return platform::reveal_in_folder(platform::path_from_utf8(args[2])).ok() ? 0 : 1;
  }
  if (command == "keep-desktop" && args.size() == 3) {
    // Holds a window for the given milliseconds. Wine's desktop process (explorer.exe /desktop)
    // ends with its last window and is started again by the next program that needs it, which
    // then passes its standard streams on to it: the test script keeps one open meanwhile.
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window) return fail("no window");
    out("ready\n");
    Sleep(DWORD(std::atoi(args[2].c_str())));
    DestroyWindow(window);
    return 0;
  }
  if (command == "default-icon" && args.size() == 2) {
    auto resources = platform::make_icon_resources();
    auto icon = context::load_default_window_icon(*resources);
    out(icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height) : "none");
    return 0;
  }
  return 2;
}

}  // namespace services_helper
