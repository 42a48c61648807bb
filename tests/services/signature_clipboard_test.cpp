/*
 * Checks two things. First, lib::cf_html wraps an HTML fragment in a CF_HTML header whose byte
 * offsets are checked exactly. Second, lib::copy_email_signature puts either plain text plus "HTML
 * Format", or the HTML source alone, on a MemoryClipboard. The Copy fixture passes retry settings
 * whose wait callback counts pauses, and its copy helper asserts after every call that the
 * clipboard was closed again. Size limits must hold before any open, a busy clipboard is retried,
 * and each failure after opening answers the fixed text of the mode in use.
 */
#include "src/lib/services/signature_clipboard.h"

#include <gtest/gtest.h>

#include "platform/memory/clipboard_memory.h"

namespace {

using platform::MemoryClipboard;

TEST(CfHtml, ExactBytesForEmptyAndTenByteFragments) {
  // The offsets are ten digits wide, so the header is 105 bytes (13 + 22 + 20 + 26 + 24) whatever
  // the fragment. StartHTML is therefore 105, and the fragment begins 38 bytes later, at 143,
  // after the html, body and StartFragment lines. With an empty fragment, EndHTML is 143 + 2 + 20
  // + 9 + 7 = 181.
  EXPECT_EQ(lib::cf_html(""),
            "Version:0.9\r\n"
            "StartHTML:0000000105\r\n"
            "EndHTML:0000000181\r\n"
            "StartFragment:0000000143\r\n"
            "EndFragment:0000000143\r\n"
            "<html>\r\n"
            "<body>\r\n"
            "<!--StartFragment-->\r\n"
            "\r\n"
            "<!--EndFragment-->\r\n"
            "</body>\r\n"
            "</html>");
  const std::string ten = "<b>sig</b>";
  const std::string data = lib::cf_html(ten);
  // Ten fragment bytes move only EndFragment (143 to 153) and EndHTML (181 to 191); the header
  // keeps its length, so StartHTML and StartFragment stay put.
  EXPECT_EQ(data.size(), 191u);
  EXPECT_EQ(data.substr(0, 105),
            "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000191\r\n"
            "StartFragment:0000000143\r\nEndFragment:0000000153\r\n");
  EXPECT_EQ(data.substr(105, 6), "<html>");
  EXPECT_EQ(data.substr(143, 10), ten);
  EXPECT_EQ(data.find('\0'), std::string::npos);
}

struct Copy : ::testing::Test {
  MemoryClipboard clipboard;
  int waits = 0;
  // Six open attempts, five milliseconds apart; the callback receives each wait instead of
  // sleeping, checks its length and counts it.
  platform::ClipboardOpenSettings settings{6, std::chrono::milliseconds(5),
                                           [this](std::chrono::milliseconds d) {
                                             EXPECT_EQ(d.count(), 5);
                                             ++waits;
                                           }};
  base::Result<void, std::string> copy(std::string_view html, std::string_view plain, bool source) {
    auto r = lib::copy_email_signature(clipboard, html, plain, source, settings);
    EXPECT_FALSE(clipboard.is_open()) << "the clipboard is always closed again";
    return r;
  }
};

TEST_F(Copy, FormattedSetsPlainTextAndHtmlFormatOnly) {
  clipboard.put(1, "old CF_TEXT");
  ASSERT_TRUE(copy("<i>\xED\x95\x9C</i>", "plain \xED\x95\x9C", false).ok());
  // The old CF_TEXT entry under format 1 is gone, so the clipboard was emptied before the two
  // formats were set.
  EXPECT_EQ(clipboard.contents().size(), 2u) << "emptied first, no other format";
  EXPECT_EQ(clipboard.unicode_text(), "plain \xED\x95\x9C");
  EXPECT_EQ(clipboard.data("HTML Format"), lib::cf_html("<i>\xED\x95\x9C</i>"));
}

TEST_F(Copy, SourceOnlySetsOnlyTheHtmlAsText) {
  ASSERT_TRUE(copy("<p>x</p>", "ignored", true).ok());
  EXPECT_EQ(clipboard.contents().size(), 1u);
  EXPECT_EQ(clipboard.unicode_text(), "<p>x</p>");
  // Eight characters plus the terminator make nine UTF-16 units of two bytes each, 18 bytes.
  EXPECT_EQ(clipboard.contents().at(platform::kCfUnicodeText).size(), 2u * 9) << "NUL-terminated";
}

TEST_F(Copy, SizeLimitsAreCheckedBeforeTheClipboardIsTouched) {
  // 131072 HTML bytes and 32768 plain bytes are the largest accepted. One byte more of either is
  // refused in both modes, the plain text included even though source mode does not place it.
  const std::string html(131072, 'h'), plain(32768, 'p');
  ASSERT_TRUE(copy(html, plain, false).ok());
  EXPECT_EQ(clipboard.unicode_text()->size(), plain.size());
  const int attempts = clipboard.open_attempts();
  for (bool source : {false, true}) {
    EXPECT_EQ(copy(html + "h", plain, source).error(), "Signature too large");
    EXPECT_EQ(copy(html, plain + "p", source).error(), "Signature too large");
  }
  // An unchanged attempt count shows that the refused calls never tried to open the clipboard.
  EXPECT_EQ(clipboard.open_attempts(), attempts);
}

TEST_F(Copy, BusyClipboardIsTriedSixTimesFiveMillisecondsApart) {
  clipboard.busy_attempts = 5;
  ASSERT_TRUE(copy("h", "p", false).ok()) << "the sixth attempt gets it";
  EXPECT_EQ(clipboard.open_attempts(), 6);
  // Six attempts need only five waits, one between each pair.
  EXPECT_EQ(waits, 5);

  for (bool source : {false, true}) {
    MemoryClipboard busy;
    // With busy_attempts -1 every attempt here is refused, so all six are spent and nothing is
    // written.
    busy.busy_attempts = -1;
    auto r = lib::copy_email_signature(busy, "h", "p", source, settings);
    EXPECT_EQ(busy.open_attempts(), 6);
    EXPECT_EQ(r.error(), source ? "Cannot copy HTML source" : "Cannot copy formatted signature");
    EXPECT_TRUE(busy.contents().empty());
  }
}

TEST_F(Copy, FailuresAfterOpeningCloseTheClipboardAndAnswerTheModesText) {
  struct Row {
    const char* name;
    void (*inject)(MemoryClipboard&);
    bool source_only;
    const char* error;
  } rows[] = {
      {"empty fails", [](MemoryClipboard& c) { c.empty_error = platform::kErrorAccessDenied; }, true,
       "Cannot copy HTML source"},
      {"text fails", [](MemoryClipboard& c) { c.failing_format = platform::kCfUnicodeText; }, true,
       "Cannot copy HTML source"},
      {"close fails", [](MemoryClipboard& c) { c.close_error = platform::kErrorClipboardNotOpen; },
       true, "Cannot copy HTML source"},
      {"empty fails", [](MemoryClipboard& c) { c.empty_error = platform::kErrorAccessDenied; }, false,
       "Cannot copy formatted signature"},
      {"register fails", [](MemoryClipboard& c) { c.register_error = platform::kErrorAccessDenied; },
       false, "Cannot copy formatted signature"},
      {"html fails", [](MemoryClipboard& c) { c.failing_format = platform::kFirstRegisteredFormat; },
       false, "Cannot copy formatted signature"},
  };
  // Each row breaks one clipboard step. Whichever step fails, the error is the mode's fixed text
  // and the clipboard ends closed, even when closing itself is the step that fails.
  for (const Row& r : rows) {
    MemoryClipboard c;
    r.inject(c);
    auto res = lib::copy_email_signature(c, "h", "plain", r.source_only, settings);
    ASSERT_FALSE(res.ok()) << r.name;
    EXPECT_EQ(res.error(), r.error) << r.name;
    EXPECT_FALSE(c.is_open()) << r.name;
  }
  // The HTML step failed after the text was placed: the text stays.
  MemoryClipboard c;
  // The registered HTML format fails after the text was set, and nothing undoes the earlier step.
  c.failing_format = platform::kFirstRegisteredFormat;
  EXPECT_FALSE(lib::copy_email_signature(c, "h", "plain", false, settings).ok());
  EXPECT_EQ(c.unicode_text(), "plain");
}

}  // namespace
