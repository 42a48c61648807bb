/*
 * Builds the desktop host's settings and the HTML page a window shows after a failed load.
 * load_error_page escapes the address and the reason. For a development build whose failed URL
 * lies under its development URL it writes a development-server message, and otherwise a general
 * one; either is wrapped between the fixed styled head and tail. desktop_host_settings enables the
 * inspector for development builds only and binds the build kind into the error-page callback that
 * make_desktop_host passes to the GTK host.
 */
#include "src/lib/desktop_host.h"

#include "src/lib/services/workspace_notification.h"

namespace lib {
namespace {

// The console's palette: its background (the window's own), its text and its accent.
constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Zentrova Pelm</title>"
    "<style>"
    "html{background:#19110e;color:#f3e9e2;color-scheme:dark}"
    "body{margin:48px;max-width:760px;font:16px/1.6 system-ui,\"Noto Sans\",\"DejaVu Sans\","
    "sans-serif}"
    "h1{font-size:22px;font-weight:600;margin:0 0 16px}"
    "code{font:15px \"DejaVu Sans Mono\",monospace;color:#f3e9e2;overflow-wrap:anywhere}"
    "a{color:#d98a4e}"
    "</style></head><body>";
constexpr std::string_view kPageTail = "</body></html>";

std::string paragraph(std::string_view html) {
  return "<p>" + std::string(html) + "</p>";
}

}  // namespace

std::string load_error_page(std::string_view url, std::string_view reason,
                            context::BuildKind kind) {
  const std::string dev_url = context::make_build_locations().dev_url;
  const std::string address = escape_xml(url);
  // An empty reason adds nothing; a reason such as timeout becomes " (timeout)", escaped like the
  // address.
  const std::string why = reason.empty() ? "" : " (" + escape_xml(reason) + ")";
  std::string page(kPageHead);
  if (kind == context::BuildKind::development && url.substr(0, dev_url.size()) == dev_url) {
    // For the development URL itself the sentence reads "..., which could not be loaded"; for a
    // page under it, the failed address is named after the server's.
    const std::string failed = url == dev_url ? ", which" : ", and <code>" + address + "</code>";
    page += "<h1>The console&apos;s development server is not running</h1>";
    page += paragraph("This development build loads the console from <code>" + escape_xml(dev_url) +
                      "</code>" + failed + " could not be loaded" + why + ".");
    page += paragraph(
        "Start the console&apos;s development server there (for a Vite project: <code>npm run "
        "dev -- --host 127.0.0.1 --port 1420 --strictPort</code>), then <a href=\"" +
        address + "\">reload this page</a>.");
  } else {
    page += "<h1>This page could not be loaded</h1>";
    page += paragraph("<code>" + address + "</code> could not be loaded" + why + ".");
    page += paragraph("Reload the page, or start Zentrova Pelm again.");
  }
  page += kPageTail;
  return page;
}

trellis::gtk::Settings desktop_host_settings(context::BuildKind kind) {
  trellis::gtk::Settings settings;
  // A development build keeps the framework's default of a development build: an inspector.
  settings.devtools = kind == context::BuildKind::development;
  // Always returns a page, never nullopt, so every failed load in any build shows this page.
  settings.load_error_page = [kind](std::string_view url, std::string_view reason) {
    return std::optional<std::string>(load_error_page(url, reason, kind));
  };
  return settings;
}

base::Result<std::shared_ptr<trellis::Host>, std::string> make_desktop_host(
    context::BuildKind kind) {
  return trellis::gtk::make_host(desktop_host_settings(kind));
}

}  // namespace lib
