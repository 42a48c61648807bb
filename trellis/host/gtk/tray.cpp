// The tray: a GtkStatusIcon, since it reports presses and releases with their button (an
// AppIndicator reports no left click at all). Without a tray on the screen it exists quietly and
// receives nothing. The pointer entering, moving over or leaving the icon is not reported:
// GtkStatusIcon has no such signals.
#include "trellis/host/gtk/host_impl.h"

namespace trellis::gtk::detail {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return std::nullopt;
  }
}

Position root_position(const GdkEventButton* event) {
  const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  return {to_physical(static_cast<int>(event->x_root), scale),
          to_physical(static_cast<int>(event->y_root), scale)};
}

void send(Tray& tray, TrayIconEvent event) {
  if (HostEvents* e = tray.host->events()) e->tray_icon(event);
}

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) {
    send(tray, {tray.id, TrayClick{*button, ButtonState::down, root_position(event)}});
  } else if (event->type == GDK_2BUTTON_PRESS) {
    send(tray, {tray.id, TrayDoubleClick{*button, root_position(event)}});
  }
  // Handled: the icon's own activate and popup-menu signals would open the menu on a press.
  return TRUE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return FALSE;
  send(tray, {tray.id, TrayClick{*button, ButtonState::up, root_position(event)}});
  const bool opens = *button == MouseButton::right ||
                     (*button == MouseButton::left && tray.menu_on_left_click);
  GList* items = gtk_container_get_children(GTK_CONTAINER(tray.menu));
  if (opens && items) gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), reinterpret_cast<GdkEvent*>(event));
  g_list_free(items);
  return TRUE;
}

// The menu key while the icon has the keyboard focus.
void on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  gtk_menu_popup(GTK_MENU(tray.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

void on_item(GtkMenuItem* item, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "trellis-item"));
  if (HostEvents* e = tray.host->events(); e && id) e->tray_menu(tray.id, id);
}

}  // namespace

GdkPixbuf* pixbuf_of(const Icon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

std::unique_ptr<Tray> make_tray(GtkHost& host, const TraySpec& spec) {
  auto tray = std::make_unique<Tray>();
  tray->host = &host;
  tray->id = spec.id;
  tray->menu_on_left_click = spec.show_menu_on_left_click;
  if (spec.icon && spec.icon->valid()) {
    GdkPixbuf* pixbuf = pixbuf_of(*spec.icon);
    tray->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
  } else {
    tray->icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  }
  gtk_status_icon_set_tooltip_text(tray->icon, spec.tooltip.c_str());
  gtk_status_icon_set_title(tray->icon, spec.tooltip.c_str());

  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const MenuItem& item : spec.menu.items) {
    // A plain label: an underscore in the text is shown, not taken as an accelerator.
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), "trellis-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
    gtk_widget_show(entry);
  }
  g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_press), tray.get());
  g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_release), tray.get());
  g_signal_connect(tray->icon, "popup-menu", G_CALLBACK(on_popup_menu), tray.get());
  gtk_status_icon_set_visible(tray->icon, TRUE);
  return tray;
}

void destroy_tray(Tray& tray) {
  if (tray.icon) {
    g_signal_handlers_disconnect_by_data(tray.icon, &tray);
    gtk_status_icon_set_visible(tray.icon, FALSE);
    g_object_unref(tray.icon);
  }
  if (tray.menu) {
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
  }
  tray.icon = nullptr;
  tray.menu = nullptr;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace trellis::gtk::detail
