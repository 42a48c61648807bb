/*
 * Builds the URL that a toast click launches: a fixed scheme and host followed by the
 * form-urlencoded user and route pairs.
 */
#include "src/notification_navigation/notification_navigation.h"

#include "base/url.h"

namespace notification_navigation {

std::string notification_destination(std::string_view user_id, std::string_view route) {
  return "zentrova-pelm://notification?" +
         base::form_urlencoded_serialize({{"user", std::string(user_id)},
                                          {"route", std::string(route)}});
}

}  // namespace notification_navigation
