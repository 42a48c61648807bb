// The signature clipboard against the system clipboard, read back with the Win32 calls in this
// process and in another one, and held busy by another process.
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/lib/services/signature_clipboard.h"
#include "src/lib/services/utf16le.h"
#include "tests/windows/clipboard_read.h"
#include "tests/windows/support.h"

namespace {

// The text up to its first NUL unit; the bytes of a global block may run past the data.
std::string text_of(const std::string& utf16) {
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2)
    if (utf16[i] == 0 && utf16[i + 1] == 0)
      return lib::utf8_from_utf16le(std::span(reinterpret_cast<const uint8_t*>(utf16.data()), i))
          .value_or("(not UTF-16)");
  return "(no NUL unit)";
}

// The HTML data as set: exactly the CF_HTML text, then at most the block's padding of zeros.
void expect_html(const std::optional<std::string>& data, const std::string& want) {
  ASSERT_TRUE(data);
  ASSERT_GE(data->size(), want.size());
  EXPECT_EQ(data->substr(0, want.size()), want);
  EXPECT_TRUE(std::all_of(data->begin() + long(want.size()), data->end(), [](char c) { return c == 0; }));
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool offered(const windows_test::ClipboardContents& c, const wchar_t* name) {
  const UINT format = RegisterClipboardFormatW(name);
  return std::find(c.formats.begin(), c.formats.end(), format) != c.formats.end();
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += kHex[c >> 4], s += kHex[c & 15];
  return s;
}

TEST(WindowsClipboard, FormattedSignatureIsTextAndHtmlFormatOnly) {
  auto clipboard = platform::make_clipboard();
  const std::string html = "<b>\xED\x95\x9C</b> Pelm";
  const std::string plain = "\xED\x95\x9C Pelm";
  ASSERT_TRUE(lib::copy_email_signature(*clipboard, html, plain, false).ok());
  auto c = windows_test::read_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(c->unicode_text), plain);
  expect_html(c->html, lib::cf_html(html));
  // Windows itself adds the converted text formats and CF_LOCALE; nothing else is set.
  EXPECT_TRUE(offered(*c, L"HTML Format"));
  for (const wchar_t* never : {L"ExcludeClipboardContentFromMonitorProcessing",
                               L"CanUploadToCloudClipboard", L"CanIncludeInClipboardHistory"})
    EXPECT_FALSE(offered(*c, never));

  // Another process reads the same.
  auto other = windows_test::run_helper({"clipboard-read"});
  ASSERT_EQ(other.status, 0) << other.out;
  const auto blank = other.out.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_TRUE(other.out.substr(0, blank).starts_with(hex(as_text(lib::utf16le_bytes(plain, true)))));
  EXPECT_TRUE(other.out.substr(blank + 1).starts_with(hex(lib::cf_html(html))));
}

TEST(WindowsClipboard, SourceOnlyReplacesEverythingWithTheHtmlAsText) {
  auto clipboard = platform::make_clipboard();
  ASSERT_TRUE(lib::copy_email_signature(*clipboard, "<i>a</i>", "a", false).ok());
  ASSERT_TRUE(lib::copy_email_signature(*clipboard, "<i>b</i>", "b", true).ok());
  auto c = windows_test::read_clipboard();
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(c->unicode_text), "<i>b</i>");
  EXPECT_FALSE(c->html) << "the earlier HTML Format was emptied away";
}

TEST(WindowsClipboard, ABusyClipboardIsTriedSixTimesThenTheCopyFails) {
  // The other program holds the clipboard until this test lets it go.
  const std::string release = windows_test::unique_name("pelm-clipboard-release");
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, platform::path_from_utf8(release).c_str());
  ASSERT_TRUE(released) << GetLastError();
  std::vector<std::string> argv = {platform::path_to_utf8_lossy(windows_test::helper_path()),
                                   "clipboard-hold", release};
  windows_test::Child holder(argv);
  ASSERT_TRUE(holder.wait_for_output("held\n")) << holder.output();
  auto clipboard = platform::make_clipboard();
  int sleeps = 0;
  platform::ClipboardOpenSettings settings;
  settings.sleep = [&](std::chrono::milliseconds d) {
    ++sleeps;
    std::this_thread::sleep_for(d);
  };
  auto r = lib::copy_email_signature(*clipboard, "<b>x</b>", "x", false, settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot copy formatted signature");
  EXPECT_EQ(sleeps, 5) << "six attempts, five pauses";
  EXPECT_EQ(lib::copy_email_signature(*clipboard, "<b>x</b>", "x", true, settings).error(),
            "Cannot copy HTML source");
  SetEvent(released);
  EXPECT_EQ(holder.wait(), 0);
  CloseHandle(released);
  EXPECT_TRUE(lib::copy_email_signature(*clipboard, "<b>x</b>", "x", false).ok())
      << "free again once the other program closed it";
}

}  // namespace
