// The signature clipboard: an e-mail signature as formatted HTML with a plain-text alternative,
// or as its HTML source text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clipboard.h"

namespace lib {

inline constexpr std::size_t kMaxSignatureHtmlBytes = 131072;
inline constexpr std::size_t kMaxSignaturePlainBytes = 32768;

// The "HTML Format" (CF_HTML) data for a fragment: a 105-byte header of four 10-digit offsets,
// then the fragment inside <html><body> and its fragment comments; CR LF line ends, no NUL.
std::string cf_html(std::string_view html);

base::Result<void, std::string> copy_email_signature(
    platform::Clipboard& clipboard, std::string_view html, std::string_view plain,
    bool source_only, const platform::ClipboardOpenSettings& open_settings = {});

}  // namespace lib
