// Toasts through the Windows Runtime. Wine registers neither Windows.Data.Xml.Dom.XmlDocument nor
// the notification classes, so there only the clean failure can be seen.
#include "platform/toasts.h"

#include <gtest/gtest.h>

#include "src/lib/services/workspace_notification.h"
#include "tests/windows/support.h"

namespace {

// Skipped outside Wine. Under Wine, creating the XML document fails with kClassNotRegistered and
// so does the notifier, and the notification call turns the failure into a readable error.
TEST(WindowsToasts, TheCommandFailsCleanlyWhenToastsCannotBeShown) {
  auto toasts = platform::make_toasts();
  if (!windows_test::under_wine()) GTEST_SKIP() << "Windows shows toasts: nothing fails here";
  auto document = toasts->create_xml_document();
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(), platform::kClassNotRegistered);
  EXPECT_FALSE(toasts->create_toast_notifier_with_id("art.zentrova.pelm").ok());
  auto shown = lib::show_workspace_notification(*toasts, "art.zentrova.pelm", "u-42", "/chat",
                                                "hello");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "Cannot display Windows notification");
  // The argument checks still come first.
  EXPECT_EQ(lib::show_workspace_notification(*toasts, "art.zentrova.pelm", "u-42", "chat", "x")
                .error(),
            "Invalid notification destination");
}

// Runs only on Windows. An unclosed `<toast><visual>` must be refused. An escaped deep link,
// together with text containing a newline and markup, loads, and a notification is built from that
// document.
TEST(WindowsToasts, TheDocumentLoadsTheToastAndRefusesMalformedXml) {
  if (windows_test::under_wine()) GTEST_SKIP() << "Wine has no XmlDocument class";
  auto toasts = platform::make_toasts();
  auto document = toasts->create_xml_document();
  ASSERT_TRUE(document.ok()) << std::hex << document.error();
  EXPECT_FALSE((*document)->load_xml("<toast><visual>").ok());
  ASSERT_TRUE((*document)
                  ->load_xml(lib::toast_document(
                      lib::escape_xml("zentrova-pelm://notification?user=u&route=%2F"),
                      lib::escape_xml("line\nbreak <b>bold</b>")))
                  .ok());
  EXPECT_TRUE(toasts->create_toast_notification(**document).ok());
}

}  // namespace
