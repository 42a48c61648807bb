// The names of registered clipboard formats, numbered as RegisterClipboardFormatW numbers them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace platform {

class ClipboardFormatNames {
 public:
  // ERROR_INVALID_PARAMETER for the empty name.
  base::Result<ClipboardFormat, Win32Error> register_name(std::string_view name);
  std::optional<std::string> name_of(ClipboardFormat format) const;

 private:
  std::vector<std::string> names_;  // format kFirstRegisteredFormat + index
};

}  // namespace platform
