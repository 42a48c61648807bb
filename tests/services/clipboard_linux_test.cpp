// The GTK clipboard read by another X client (xclip), under the test display.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "src/lib/services/signature_clipboard.h"
#include "tests/services/run_process.h"

namespace {

// Reads the clipboard as another X client would, in the given target; a nonzero xclip exit fails
// the test, but its output is still returned.
std::string read_target(const char* target) {
  auto r = services_test::run_process({"xclip", "-o", "-selection", "clipboard", "-t", target});
  EXPECT_EQ(r.status, 0) << "xclip -t " << target << ": " << r.out;
  return r.out;
}

struct GtkClipboard : ::testing::Test {
  // Run once for the suite; without a display every test here fails at this point.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
  std::unique_ptr<platform::Clipboard> clipboard = platform::make_clipboard();
};

TEST_F(GtkClipboard, AnotherProgramReadsThePlainTextAndTheHtmlFragment) {
  const std::string html = "<b>\xEC\x84\x9C\xEB\xAA\x85</b> &amp; <i>x</i>";  // 서명
  const std::string plain = "\xEC\x84\x9C\xEB\xAA\x85 & x";
  // The false last argument offers both forms: the HTML under text/html and the plain text under
  // the plain text targets.
  ASSERT_TRUE(lib::copy_email_signature(*clipboard, html, plain, false).ok());
  EXPECT_EQ(read_target("text/html"), html);
  EXPECT_EQ(read_target("UTF8_STRING"), plain);
  EXPECT_EQ(read_target("text/plain;charset=utf-8"), plain);
  EXPECT_NE(read_target("TARGETS").find("text/html"), std::string::npos);
}

TEST_F(GtkClipboard, SourceOnlyOffersNoHtml) {
  const std::string html = "<p style=\"color:red\">sig</p>";
  // With true, the HTML source itself is the plain text, the plain argument goes unused, and no
  // text/html target is offered.
  ASSERT_TRUE(lib::copy_email_signature(*clipboard, html, "unused", true).ok());
  EXPECT_EQ(read_target("UTF8_STRING"), html);
  const std::string targets = read_target("TARGETS");
  EXPECT_EQ(targets.find("text/html"), std::string::npos) << targets;
}

TEST_F(GtkClipboard, OpenIsExclusiveUntilClosed) {
  ASSERT_TRUE(clipboard->open().ok());
  // A second open while the clipboard is held is refused as access denied, and closing or emptying
  // a closed clipboard reports not-open.
  EXPECT_EQ(clipboard->open().error(), platform::kErrorAccessDenied);
  ASSERT_TRUE(clipboard->close().ok());
  EXPECT_EQ(clipboard->close().error(), platform::kErrorClipboardNotOpen);
  EXPECT_EQ(clipboard->empty().error(), platform::kErrorClipboardNotOpen);
}

}  // namespace
