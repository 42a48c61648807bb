// The notifications plugin ("notification"): native notifications for the page.
//
// Its page script gives the page a Notification API whose permission reads "granted" and whose
// `new Notification(title, {body})` shows a native notification through "notify". Commands:
// is_permission_granted (true), request_permission and permission_state ("granted"),
// check_permissions ({"display": "granted"}), notify and show ({options: {title, body}}), batch
// ({notifications: [options...]}), cancel and get_pending (nothing is ever scheduled here: null
// and []). The rest reject with a message that says why: get_active and remove_active (shown
// notifications are the desktop's, not listed or withdrawn here), scheduled notifications, action
// types, action listeners and channels (mobile systems only).
#pragma once

#include "platform/toasts.h"
#include "trellis/plugin.h"

#include <memory>
#include <string>
#include <string_view>

namespace trellis::plugins {

inline constexpr std::string_view kNotificationName = "notification";

struct NotificationSettings {
  // Where notifications are shown; nothing: the system's (platform::make_toasts()). Main thread.
  std::shared_ptr<platform::Toasts> toasts;
};

// The toast document of one notification: the title and the body as its two texts.
std::string notification_xml(std::string_view title, std::string_view body);

// The plugin's page script (the Notification API), also for tests.
std::string notification_page_script();

std::unique_ptr<Plugin> make_notification(NotificationSettings settings = {});

}  // namespace trellis::plugins
