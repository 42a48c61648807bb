/*
 * Tests lib::show_workspace_notification against MemoryToasts, which records each platform call
 * and each shown toast. Input is validated first, body size before user id and route, and a
 * refused call makes no platform call. Accepted input becomes a toast document: its launch
 * attribute holds the escaped notification destination URI, and its texts are the program name and
 * the escaped body. The five platform calls then run in fixed order, and any failure stops the
 * rest and answers one fixed text. escape_xml and toast_document are tested on their own at the
 * end.
 */
#include "src/lib/services/workspace_notification.h"

#include <gtest/gtest.h>

#include "platform/memory/toasts_memory.h"
#include "src/notification_navigation/notification_navigation.h"

namespace {

constexpr const char* kApp = "art.zentrova.pelm";

struct Toast : ::testing::Test {
  platform::MemoryToasts toasts;
  base::Result<bool, std::string> show(std::string_view user, std::string_view route,
                                       std::string_view body) {
    return lib::show_workspace_notification(toasts, kApp, user, route, body);
  }
  // Turns a result into "shown" or the error text, so table rows compare single strings.
  std::string error(std::string_view user, std::string_view route, std::string_view body = "b") {
    auto r = show(user, route, body);
    return r.ok() ? "shown" : r.error();
  }
};

// Accepted routes start with one slash and name a listed section or "/" itself, optionally with a
// query. A trailing slash, another case, an unlisted section, a fragment, a backslash or a control
// character refuses them. "/chat?" plus 1194 bytes is 1200 bytes, the longest accepted.
TEST_F(Toast, RoutesAcceptedAndRefused) {
  struct Row {
    std::string route;
    bool accepted;
  } rows[] = {
      {"/", true},
      {"/chat", true},
      {"/mail", true},
      {"/tasks", true},
      {"/calendar", true},
      {"/monitoring", true},
      {"/mail?id=17", true},
      {"/chat/../mail", true},
      {"/./chat", true},
      {"/chat?q=\xED\x95\x9C", true},
      {"", false},
      {"chat", false},
      {"//chat", false},
      {"/chat/", false},
      {"/Chat", false},
      {"/storage", false},
      {"/mail#top", false},
      {"/chat\\x", false},
      {"\\chat", false},
      {"/chat\t", false},
      {"/ch\x7F" "at", false},
      {"/chat?x=\xC2\x85", false},  // U+0085, a C1 control
      {"/%63hat", false},           // the parser does not decode it
      {"/chat/%2e%2e/mail", true},  // but it does resolve encoded dot segments
      {"/chat?" + std::string(1194, 'q'), true},  // 1200 bytes
      {"/chat?" + std::string(1195, 'q'), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(error("u-42", r.route), r.accepted ? "shown" : "Invalid notification destination")
        << "route " << r.route;
  }
}

// The body may be up to 1000 bytes and the user id 1 to 100 bytes; a full stop, a blank or a
// non-ASCII byte in the user id is refused.
TEST_F(Toast, UserIdAndBodyLimits) {
  const std::string body1000(1000, 'b');
  EXPECT_EQ(error("u", "/", body1000), "shown");
  EXPECT_EQ(error("u", "/", body1000 + "b"), "Notification too large");
  // User id and route are both invalid here too, yet the size error is the one returned, so body
  // length is checked first.
  EXPECT_EQ(error("", "//bad", body1000 + "b"), "Notification too large") << "size comes first";
  EXPECT_EQ(error(std::string(100, 'u'), "/chat"), "shown");
  struct Row {
    const char* name;
    std::string user;
  } refused[] = {
      {"empty", ""},
      {"101 bytes", std::string(101, 'u')},
      {"full stop", "u.42"},
      {"blank", "u 42"},
      {"Korean letter", "u\xED\x95\x9C"},
  };
  for (const Row& r : refused)
    EXPECT_EQ(error(r.user, "/chat"), "Invalid notification destination") << r.name;
  EXPECT_EQ(toasts.shown().size(), 2u);
  // Only the two accepted calls reached the platform, with five calls each.
  EXPECT_EQ(toasts.calls().size(), 2u * 5) << "refused calls make no Windows Runtime call";
}

TEST_F(Toast, DocumentHoldsTheEscapedDestinationAndBody) {
  ASSERT_TRUE(show("u-42", "/chat?room=a b", "line one\nline two <b>bold</b> & 'q' \"d\"").ok());
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_EQ(toasts.shown()[0].app_id, kApp);
  // Inside the attribute the destination's "&" becomes "&amp;". In the body, the newline is
  // dropped and the tag, ampersand and quotes become entities. The toast's audio is silent.
  EXPECT_EQ(toasts.shown()[0].xml,
            "<toast activationType=\"protocol\" "
            "launch=\"zentrova-pelm://notification?user=u-42&amp;route=%2Fchat%3Froom%3Da+b\">"
            "<visual><binding template=\"ToastGeneric\"><text>Zentrova Pelm</text>"
            "<text>line oneline two &lt;b&gt;bold&lt;/b&gt; &amp; &apos;q&apos; &quot;d&quot;</text>"
            "</binding></visual><audio silent=\"true\"/></toast>");
  // This order is what the failure test relies on when it counts calls.
  EXPECT_EQ((std::vector<std::string>{"create_xml_document", "load_xml", "create_toast_notification",
                                      "create_toast_notifier_with_id", "show"}),
            toasts.calls());
}

// The route is percent-encoded as received, with dot segments kept; "*" stays as is while "~"
// becomes %7E.
TEST_F(Toast, DestinationCarriesTheRouteAsReceived) {
  EXPECT_EQ(notification_navigation::notification_destination("u-42", "/chat"),
            "zentrova-pelm://notification?user=u-42&route=%2Fchat");
  EXPECT_EQ(notification_navigation::notification_destination("A_b-9", "/chat/../mail"),
            "zentrova-pelm://notification?user=A_b-9&route=%2Fchat%2F..%2Fmail");
  EXPECT_EQ(notification_navigation::notification_destination("u", "/mail?id=17&x=*~"),
            "zentrova-pelm://notification?user=u&route=%2Fmail%3Fid%3D17%26x%3D*%7E");
}

TEST_F(Toast, AnyWindowsRuntimeFailureAnswersOneText) {
  // Pointers to the five error fields, in the same order as the calls. Failing step i means
  // exactly i + 1 calls were made.
  std::optional<platform::HResult> platform::MemoryToasts::*steps[] = {
      &platform::MemoryToasts::create_document_error, &platform::MemoryToasts::load_error,
      &platform::MemoryToasts::create_toast_error, &platform::MemoryToasts::create_notifier_error,
      &platform::MemoryToasts::show_error};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    platform::MemoryToasts failing;
    failing.*steps[i] = platform::kEFail;
    auto r = lib::show_workspace_notification(failing, kApp, "u", "/chat", "b");
    ASSERT_FALSE(r.ok()) << "step " << i;
    EXPECT_EQ(r.error(), "Cannot display Windows notification") << "step " << i;
    EXPECT_TRUE(failing.shown().empty());
    EXPECT_EQ(failing.calls().size(), i + 1) << "nothing runs after the failing step";
  }
}

// Control characters are removed, including tab, CR, LF, DEL, NUL and the two-byte sequences of
// the third row, while other non-ASCII text is kept. Each of the five XML special characters
// becomes its entity once, so an existing entity is escaped again.
TEST(EscapeXml, ControlsGoEntitiesOnce) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {"a\tb\r\nc\x01\x1F\x7F" "d", "abcd"},
      {"x\xC2\x80\xC2\x9Fy", "xy"},
      {"\xC2\xA0\xED\x95\x9C", "\xC2\xA0\xED\x95\x9C"},  // NBSP and a Korean letter stay
      {"&amp;", "&amp;amp;"},
      {"<a href=\"x\">'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;&lt;/a&gt;"},
      {std::string("a\0b", 3), "ab"},
  };
  for (const Row& r : rows) EXPECT_EQ(lib::escape_xml(r.in), r.out) << r.in;
}

// The body is inserted only as text: a "{destination}" marker in it stays literal and is not
// replaced by the launch value.
TEST(ToastDocument, MarkersInTheBodyAreNotExpanded) {
  const std::string doc = lib::toast_document("d", "{destination}");
  EXPECT_NE(doc.find("launch=\"d\""), std::string::npos);
  EXPECT_NE(doc.find("<text>{destination}</text>"), std::string::npos);
}

}  // namespace
