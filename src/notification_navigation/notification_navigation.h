// The notification destination: the program's own URL that a toast click launches, naming the
// signed-in user and the console route to open.
#pragma once

#include <string>
#include <string_view>

namespace notification_navigation {

// "zentrova-pelm://notification?user=<userId>&route=<route>", the query form-urlencoded and the
// route exactly as given. Called only with validated values.
std::string notification_destination(std::string_view user_id, std::string_view route);

}  // namespace notification_navigation
