// A second process for the Windows suites: reads and stores tokens through the vault, reads and
// holds the clipboard, claims the single instance, reveals a file, and loads its own default
// window icon (it has no icon resource).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "context/default_icon.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/instance_guard.h"
#include "platform/reveal.h"
#include "src/lib/services/vault.h"
#include "tests/windows/clipboard_read.h"

namespace {

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& text) {
  out(text);
  return 1;
}

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += kHex[c >> 4], s += kHex[c & 15];
  return s;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // the tests compare bytes, not text-mode line ends
  const platform::InstanceHandOver launch = platform::this_launch();
  const std::vector<std::string>& args = launch.arguments;
  if (args.size() < 2) return 2;
  const std::string& command = args[1];
  const std::vector<std::string> process_args = {args[0]};

  if (command == "store-token" && args.size() == 4) {
    auto store = platform::make_credential_store();
    auto r = lib::store_refresh_token(*store, args[2], process_args, args[3]);
    return r.ok() ? 0 : fail(r.error());
  }
  if (command == "read-token" && args.size() == 3) {
    auto store = platform::make_credential_store();
    auto r = lib::read_refresh_token(*store, args[2], process_args);
    if (!r.ok()) return fail(r.error());
    out(*r);
    return 0;
  }
  if (command == "clipboard-read" && args.size() == 2) {
    // "<text as hex> <HTML Format as hex or ->"
    auto contents = windows_test::read_clipboard();
    if (!contents) return fail("cannot open the clipboard");
    out(hex(contents->unicode_text) + " " + (contents->html ? hex(*contents->html) : "-"));
    return 0;
  }
  if (command == "clipboard-hold" && args.size() == 3) {
    // Holds the clipboard open, as another program may, for the given milliseconds.
    for (int i = 0; i < 200 && !OpenClipboard(nullptr); ++i) Sleep(5);
    out("held\n");
    Sleep(DWORD(std::atoi(args[2].c_str())));
    CloseClipboard();
    return 0;
  }
  if (command == "claim" && args.size() >= 4) {
    // claim <identifier> <milliseconds to serve> [extra arguments handed over]
    platform::InstanceGuardSettings settings;
    auto claim = platform::claim_single_instance(
        args[2], launch,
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
    Sleep(DWORD(std::atoi(args[3].c_str())));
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
