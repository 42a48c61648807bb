// The desktop window host as the program sets it up: the web inspector in a development build
// only, and a page of its own, readable on the window's dark background, for a failed load.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/config.h"
#include "trellis/host.h"
#include "trellis/host/gtk/gtk_host.h"

namespace lib {

trellis::gtk::Settings desktop_host_settings(context::BuildKind kind);

base::Result<std::shared_ptr<trellis::Host>, std::string> make_desktop_host(
    context::BuildKind kind = context::compiled_build_kind());

// The page a window shows when `url` could not be loaded, for the web view's `reason`. In a
// development build a failed page of the development server says that the console's server has
// to run there.
std::string load_error_page(std::string_view url, std::string_view reason, context::BuildKind kind);

}  // namespace lib
