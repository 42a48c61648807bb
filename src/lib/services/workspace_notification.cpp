/*
 * Shows a Windows toast that leads to a workspace route for a user. show_workspace_notification
 * checks the sizes, the user id and the route, and builds the destination through
 * notification_navigation. It escapes the destination and the body for XML and fills them into
 * TOAST_TEMPLATE with toast_document. It then creates the document, notification and notifier in
 * turn and shows the toast, and any failing platform step gives the same display error. A route
 * passes only if it stays on the validation host and its path is listed in NOTIFICATION_ROUTES.
 */
#include "src/lib/services/workspace_notification.h"

#include <algorithm>

#include "base/url.h"
#include "src/fetch/ids.h"
#include "src/notification_navigation/notification_navigation.h"

namespace lib {
namespace {

// Never contacted: the route is parsed against it only to learn the route's path.
constexpr std::string_view kValidationHost = "routes.test";
// The scheme plus kValidationHost; the hostname check below compares against that constant.
constexpr std::string_view kValidationBase = "https://routes.test";
static_assert(kValidationHost.size() == 11);

constexpr std::string_view kTooLarge = "Notification too large";
constexpr std::string_view kInvalid = "Invalid notification destination";
constexpr std::string_view kCannotDisplay = "Cannot display Windows notification";

// Bytes of the Cc character that starts at text[i] (U+0000-U+001F, U+007F, or U+0080-U+009F
// as C2 80-C2 9F), or 0.
std::size_t control_at(std::string_view text, std::size_t i) {
  // A tab (0x09) gives 1, "\xC2\x85" gives 2, and "\xC2\xA0" gives 0 because A0 lies above 9F.
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  // A lone C2 at the end of the text is not treated as a control character.
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Control characters are dropped rather than escaped, so "a\tb" becomes "ab"; a C1 character
    // skips both of its bytes.
    if (std::size_t n = control_at(text, i)) {
      i += n - 1;
      continue;
    }
    // One pass that replaces each character by its entity escapes nothing twice, which is what
    // replacing "&" first and the others after it gives.
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += text[i];
    }
  }
  return out;
}

// The text is inserted as given, so callers escape it first. The substring arithmetic relies on
// {destination} appearing before {body} in the template.
std::string toast_document(std::string_view destination, std::string_view body) {
  constexpr std::string_view kDestination = "{destination}", kBody = "{body}";
  const std::size_t d = TOAST_TEMPLATE.find(kDestination);
  const std::size_t b = TOAST_TEMPLATE.find(kBody);
  // Pieces around the two markers, so nothing inserted is searched again.
  std::string out;
  out += TOAST_TEMPLATE.substr(0, d);
  out += destination;
  out += TOAST_TEMPLATE.substr(d + kDestination.size(), b - d - kDestination.size());
  out += body;
  out += TOAST_TEMPLATE.substr(b + kBody.size());
  return out;
}

bool is_notification_route(std::string_view route) {
  // A route must start with a single "/", since "//" would parse as a host, and must be at most
  // kMaxRouteBytes long.
  if (route.empty() || route.front() != '/' || route.starts_with("//") ||
      route.size() > kMaxRouteBytes)
    return false;
  for (std::size_t i = 0; i < route.size(); ++i) {
    // Fragments, backslashes and any control character are refused before parsing.
    if (route[i] == '#' || route[i] == '\\' || control_at(route, i)) return false;
  }
  std::string input(kValidationBase);
  input += route;
  auto url = base::parse_url(input);
  // A route that changed the host during parsing is refused.
  if (!url || url->hostname() != kValidationHost) return false;
  // Only the parsed path is compared, so a query does not matter: "/a?x=1" passes when "/a" is
  // listed.
  const std::string path = url->pathname();
  return std::find(NOTIFICATION_ROUTES.begin(), NOTIFICATION_ROUTES.end(), path) !=
         NOTIFICATION_ROUTES.end();
}

base::Result<bool, std::string> show_workspace_notification(platform::Toasts& toasts,
                                                            std::string_view app_id,
                                                            std::string_view user_id,
                                                            std::string_view route,
                                                            std::string_view body) {
  // The body size is checked first, so an oversized body answers kTooLarge even when the
  // destination is invalid too.
  if (body.size() > kMaxNotificationBodyBytes) return base::unexpected(std::string(kTooLarge));
  if (user_id.empty() || user_id.size() > kMaxUserIdBytes || fetch::has_invalid_id_char(user_id) ||
      !is_notification_route(route))
    return base::unexpected(std::string(kInvalid));
  const std::string destination = notification_navigation::notification_destination(user_id, route);

  auto fail = [] { return base::unexpected(std::string(kCannotDisplay)); };
  auto document = toasts.create_xml_document();
  if (!document) return fail();
  // Both values are escaped after the destination has been built, because each is placed into the
  // XML as it is.
  if (!(*document)->load_xml(toast_document(escape_xml(destination), escape_xml(body))))
    return fail();
  auto toast = toasts.create_toast_notification(**document);
  if (!toast) return fail();
  auto notifier = toasts.create_toast_notifier_with_id(app_id);
  if (!notifier) return fail();
  if (!(*notifier)->show(**toast)) return fail();
  // A shown toast always answers true; every failure is an error instead.
  return true;
}

}  // namespace lib
