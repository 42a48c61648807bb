// The parts of the Linux stand-ins that need no running service.
#include <gtest/gtest.h>

#include "platform/linux/clipboard_linux.h"
#include "platform/linux/toasts_linux.h"
#include "platform/toasts.h"
#include "src/lib/services/signature_clipboard.h"
#include "src/lib/services/workspace_notification.h"

namespace {

// cf_html_fragment reads StartFragment and EndFragment back out of the header that lib::cf_html
// writes, so the two round-trip, the empty fragment included. A start past the end, or an end
// beyond the data, is not usable.
TEST(CfHtmlFragment, OffsetsSelectTheFragment) {
  EXPECT_EQ(platform::cf_html_fragment(lib::cf_html("<b>x</b>")), "<b>x</b>");
  EXPECT_EQ(platform::cf_html_fragment(lib::cf_html("")), "");
  // Without usable offsets the data is offered whole.
  for (std::string data : {"<b>x</b>", "StartFragment:5\r\nEndFragment:2\r\n",
                           "StartFragment:0\r\nEndFragment:999\r\n"})
    EXPECT_EQ(platform::cf_html_fragment(data), data);
}

// The input is little-endian UTF-16: "a", one more unit, then a NUL unit that ends the text, so
// the "z" after it is never converted.
TEST(UnicodeText, EndsAtTheFirstNulUnit) {
  EXPECT_EQ(platform::unicode_text_to_utf8(std::string("a\0\x5C\xD5\0\0z\0", 8)), "a\xED\x95\x9C");
  // The single unit 0xD800 has no low surrogate after it; it converts to the three bytes shown
  // instead of failing the whole text.
  EXPECT_EQ(platform::unicode_text_to_utf8(std::string("\0\xD8", 2)), "\xEF\xBF\xBD");
}

// Escaping and reading back are inverse here: the launch URI returns unescaped, while the body's
// line break is gone and its tag returns as plain characters.
TEST(ToastXml, TheToastDocumentReadsBackAsItsTexts) {
  const std::string body = "line\nbreak <b>bold</b> & \"q\"";
  auto c = platform::read_toast_content(lib::toast_document(
      lib::escape_xml("zentrova-pelm://notification?user=u&route=%2F"), lib::escape_xml(body)));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->activation_type, "protocol");
  EXPECT_EQ(c->launch, "zentrova-pelm://notification?user=u&route=%2F");
  ASSERT_EQ(c->texts.size(), 2u);
  EXPECT_EQ(c->texts[0], "Zentrova Pelm");
  EXPECT_EQ(c->texts[1], "linebreak <b>bold</b> & \"q\"") << "one line, the tag as characters";
}

// A document type declaration is refused as a parse error even though it is well formed. A
// well-formed document whose root is not toast fails with kEInvalidArg instead.
TEST(ToastXml, MalformedDocumentsAndOthersAreRefused) {
  struct Row {
    const char* name;
    const char* xml;
    platform::HResult error;
  } rows[] = {
      {"unclosed", "<toast><visual>", platform::kXmlParseError},
      {"raw ampersand", "<toast launch=\"a&b\"/>", platform::kXmlParseError},
      {"empty", "", platform::kXmlParseError},
      {"document type", "<!DOCTYPE toast [<!ENTITY e \"x\">]><toast>&e;</toast>",
       platform::kXmlParseError},
      {"other root", "<tile/>", platform::kEInvalidArg},
  };
  for (const Row& r : rows) {
    auto c = platform::read_toast_content(r.xml);
    ASSERT_FALSE(c.ok()) << r.name;
    EXPECT_EQ(c.error(), r.error) << r.name;
  }
}

// A failed load_xml leaves the document without content, so building a notification from it fails
// as well.
TEST(ToastXml, LoadFailsThroughTheStandInsDocument) {
  auto toasts = platform::make_toasts();
  auto doc = toasts->create_xml_document();
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE((*doc)->load_xml("<toast>").ok());
  EXPECT_FALSE(toasts->create_toast_notification(**doc).ok()) << "nothing was loaded";
}

}  // namespace
