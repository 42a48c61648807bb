// How the toast stand-in reads a toast document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

struct ToastContent {
  std::string activation_type;     // the toast element's activationType
  std::string launch;              // its launch attribute
  std::vector<std::string> texts;  // the first binding's text elements, entities resolved
};

// The content of a toast document: kXmlParseError unless it is well-formed XML without a
// document type declaration (Windows refuses DTDs by default), E_INVALIDARG when its root
// element is not `toast`.
base::Result<ToastContent, HResult> read_toast_content(std::string_view xml);

}  // namespace platform
