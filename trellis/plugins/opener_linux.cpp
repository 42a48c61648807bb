/*
 * Connects the opener's system side to GIO and GDBus. launch_uri hands a URI to the default
 * application, show_item asks the session bus's file manager to select one file URI, and file_uri
 * turns a path into such a URI. Every failure becomes text through take_error.
 */
#include "trellis/plugins/opener_system.h"

#include <gio/gio.h>

namespace trellis::plugins::system {
namespace {

// Takes ownership of the error and frees it, so callers must not touch it afterwards; a null error
// leaves just the prefix.
std::string take_error(GError* error, std::string_view what) {
  std::string text(what);
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

}  // namespace

OpenStatus launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return base::unexpected(take_error(error, "no application opened " + uri));
  }
  return {};
}

OpenStatus show_item(const std::string& file_uri, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return base::unexpected(take_error(error, "no session bus"));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // g_variant_new ends this builder when it consumes it for the "as" argument, so the builder
  // needs no separate clear.
  g_variant_builder_add(&items, "s", file_uri.c_str());
  // The second argument is a start-up notification id; there is none.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
  // The connection is released before the reply is checked, so it is dropped on both the success
  // and failure paths.
  g_object_unref(bus);
  if (!reply) return base::unexpected(take_error(error, "the file manager did not show it"));
  g_variant_unref(reply);
  return {};
}

base::Result<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  // g_filename_to_uri fails for a relative path, so the path must already be absolute.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return base::unexpected(take_error(error, "no file URI for " + path.string()));
  std::string out(uri);
  g_free(uri);
  return out;
}

}  // namespace trellis::plugins::system
