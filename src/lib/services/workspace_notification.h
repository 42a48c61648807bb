// Workspace toasts: a silent toast whose click opens a console route for the signed-in user.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/toasts.h"

namespace lib {

// The paths a destination may open, compared byte for byte.
inline constexpr std::array<std::string_view, 6> NOTIFICATION_ROUTES = {
    "/", "/chat", "/mail", "/tasks", "/calendar", "/monitoring"};

// {destination} and {body} stand for the escaped values.
inline constexpr std::string_view TOAST_TEMPLATE =
    "<toast activationType=\"protocol\" launch=\"{destination}\"><visual><binding "
    "template=\"ToastGeneric\"><text>Zentrova Pelm</text><text>{body}</text></binding></visual>"
    "<audio silent=\"true\"/></toast>";

inline constexpr std::size_t kMaxNotificationBodyBytes = 1000;
inline constexpr std::size_t kMaxUserIdBytes = 100;
inline constexpr std::size_t kMaxRouteBytes = 1200;

// Drops the control characters U+0000-U+001F and U+007F-U+009F, then escapes & < > " '.
std::string escape_xml(std::string_view text);

// The toast document for already escaped values.
std::string toast_document(std::string_view escaped_destination, std::string_view escaped_body);

// Whether a route may be a destination's route: it begins with one "/", has at most 1200
// bytes, no "#", "\" or control character, and its path as a URL parser resolves it is one of
// NOTIFICATION_ROUTES (its query plays no part).
bool is_notification_route(std::string_view route);

// The command body. Answers true, or "Notification too large", "Invalid notification
// destination" or "Cannot display Windows notification". `app_id` is the identifier, in every mode.
base::Result<bool, std::string> show_workspace_notification(platform::Toasts& toasts,
                                                            std::string_view app_id,
                                                            std::string_view user_id,
                                                            std::string_view route,
                                                            std::string_view body);

}  // namespace lib
