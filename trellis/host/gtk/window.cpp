// A window of the GTK host: its settings at creation, the signals it reports, the state it
// answers and the changes the framework asks of it.
#include "trellis/host/gtk/host_impl.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would rename the framework's Status.
#undef Status
#endif

#include <algorithm>
#include <cstdio>
#include <utility>

namespace trellis::gtk::detail {
namespace {

GtkWindow* gtk_win(Window& w) { return GTK_WINDOW(w.widget); }

int scale_of(Window& w) { return std::max(1, gtk_widget_get_scale_factor(w.widget)); }

bool mapped(Window& w) { return gtk_widget_get_mapped(w.widget); }

Size clamp_to_limits(const Window& w, Size size) {
  if (w.config.max_size) {
    size.width = std::min(size.width, w.config.max_size->width);
    size.height = std::min(size.height, w.config.max_size->height);
  }
  if (w.config.min_size) {
    size.width = std::max(size.width, w.config.min_size->width);
    size.height = std::max(size.height, w.config.min_size->height);
  }
  return size;
}

// Reads the geometry from the window system while the window is on screen; a hidden window
// keeps what was seen last (or asked for while hidden).
void refresh_geometry(Window& w) {
  GdkWindow* g = gtk_widget_get_window(w.widget);
  if (!g || !mapped(w)) return;
  const int scale = scale_of(w);
  int width = 0, height = 0;
  gtk_window_get_size(gtk_win(w), &width, &height);
  w.inner_size = {static_cast<std::uint32_t>(width * scale),
                  static_cast<std::uint32_t>(height * scale)};
  GdkRectangle frame;
  gdk_window_get_frame_extents(g, &frame);
  w.outer_size = {static_cast<std::uint32_t>(frame.width * scale),
                  static_cast<std::uint32_t>(frame.height * scale)};
  w.outer_position = {to_physical(frame.x, scale), to_physical(frame.y, scale)};
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  w.inner_position = {to_physical(x, scale), to_physical(y, scale)};
  w.position_known = true;
}

guint32 server_time(Window& w) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* g = gtk_widget_get_window(w.widget);
  if (g && GDK_IS_X11_WINDOW(g)) return gdk_x11_get_server_time(g);
#endif
  (void)w;
  return gtk_get_current_event_time();
}

// Whether the button of the press is still down: the release of a press that the window manager
// took over (an earlier drag) never reaches the view.
bool still_held(const Press& press) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer || press.button < 1 || press.button > 5) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
  return mask & (GDK_BUTTON1_MASK << (press.button - 1));
}

void report(Window& w, WindowEventKind kind) {
  if (HostEvents* e = w.host->events()) e->window_event(WindowEvent{w.label, kind});
}

// --- Signal handlers. Each may run into application code that closes the window; the record
// stays valid until the next turn of the loop, but nothing after the call may touch GTK.

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The framework decides; it answers with close.
  report(*static_cast<Window*>(data), WindowEventKind::close_requested);
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  refresh_geometry(w);
  HostEvents* e = w.host->events();
  if (!(w.reported_position == w.outer_position)) {
    w.reported_position = w.outer_position;
    if (e) e->window_event(WindowEvent{w.label, WindowEventKind::moved, w.outer_position, {}});
  }
  if (!w.closed && !(w.reported_size == w.inner_size)) {
    w.reported_size = w.inner_size;
    if (e) e->window_event(WindowEvent{w.label, WindowEventKind::resized, {}, w.inner_size});
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  w.minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  w.above = event->new_window_state & GDK_WINDOW_STATE_ABOVE;
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  report(*static_cast<Window*>(data), WindowEventKind::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  report(*static_cast<Window*>(data), WindowEventKind::unfocused);
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  HostEvents* e = w.host->events();
  if (!e) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) {
    if (!w.next_url.empty()) url = std::exchange(w.next_url, {});
    w.loading_url = url;
    e->page_load(w.label, PageLoadEvent{PageLoadKind::started, std::move(url)});
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A load that failed before anything was shown leaves the view without a URL.
    if (url.empty()) url = w.loading_url;
    e->page_load(w.label, PageLoadEvent{PageLoadKind::finished, std::move(url)});
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<Window*>(data)->next_url = uri ? uri : "";
  }
  return FALSE;  // WebKit decides as it would
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    w.press = Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;  // the page sees the press too
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Window*>(data)->press.reset();
  return FALSE;
}

// Zoom by keyboard, for windows that ask for it: Ctrl with +, - or 0.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(w.view);
  switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: zoom *= 1.1; break;
    case GDK_KEY_minus: case GDK_KEY_KP_Subtract: zoom /= 1.1; break;
    case GDK_KEY_0: case GDK_KEY_KP_0: zoom = 1.0; break;
    default: return FALSE;
  }
  webkit_web_view_set_zoom_level(w.view, std::clamp(zoom, 0.3, 5.0));
  return TRUE;
}

// --- Files dragged onto a window that handles them itself (file_drop). A drag that offers a
// list of URIs is the framework's: WebKit never sees it, the page hears of it through events.
// Other drags (text, a part of the page) stay WebKit's.

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  }
  return false;
}

void report_drag(Window& w, WindowEventKind kind, std::vector<std::string> paths = {}) {
  HostEvents* e = w.host->events();
  if (!e) return;
  WindowEvent event{w.label, kind, w.drag_at, {}};
  event.paths = std::move(paths);
  e->window_event(event);
}

void drag_at(Window& w, gint x, gint y) {
  const int scale = scale_of(w);
  w.drag_at = {to_physical(x, scale), to_physical(y, scale)};
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!offers_files(context)) return FALSE;
  drag_at(w, x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (w.leave_source) {
    // Left and back before the leaving was reported: the same drag goes on.
    g_source_remove(w.leave_source);
    w.leave_source = 0;
  }
  if (!w.dragging) {
    // The paths come with the data; the entry is reported when it arrives.
    w.dragging = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
  } else if (w.entered) {
    report_drag(w, WindowEventKind::drag_over);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.dragging || !offers_files(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK also leaves right before a drop: the leaving counts only when no drop follows.
  if (!w.leave_source) {
    w.leave_source = g_idle_add(
        [](gpointer data) -> gboolean {
          auto& w = *static_cast<Window*>(data);
          w.leave_source = 0;
          if (w.dropping || !w.dragging) return G_SOURCE_REMOVE;
          w.dragging = w.entered = false;
          report_drag(w, WindowEventKind::drag_leave);
          return G_SOURCE_REMOVE;
        },
        &w);
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!offers_files(context)) return FALSE;
  drag_at(w, x, y);
  w.dropping = true;
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint time, gpointer self) {
  auto& w = *static_cast<Window*>(self);
  if (!w.dragging || gtk_selection_data_get_target(data) != uri_list()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Only local files have a path; other addresses in the list are left out.
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (w.dropping) {
    w.dropping = w.dragging = w.entered = false;
    gtk_drag_finish(context, TRUE, FALSE, time);
    report_drag(w, WindowEventKind::drag_drop, std::move(paths));
  } else if (!w.entered) {
    w.entered = true;
    report_drag(w, WindowEventKind::drag_enter, std::move(paths));
  }
}

void on_inspector_closed(WebKitWebInspector*, gpointer data) {
  static_cast<Window*>(data)->inspector_open = false;
}

template <class F>
void connect(Window& w, gpointer instance, const char* signal, F handler) {
  gulong id = g_signal_connect(instance, signal, G_CALLBACK(handler), &w);
  w.handlers.emplace_back(instance, id);
}

}  // namespace

void connect_window_signals(Window& w) {
  connect(w, w.widget, "delete-event", on_delete);
  connect(w, w.widget, "configure-event", on_configure);
  connect(w, w.widget, "window-state-event", on_window_state);
  connect(w, w.widget, "focus-in-event", on_focus_in);
  connect(w, w.widget, "focus-out-event", on_focus_out);
  connect(w, w.view, "decide-policy", on_decide_policy);
  connect(w, w.view, "load-changed", on_load_changed);
  connect(w, w.view, "button-press-event", on_button_press);
  connect(w, w.view, "button-release-event", on_button_release);
  if (w.config.zoom_hotkeys) connect(w, w.view, "key-press-event", on_key_press);
  if (w.config.file_drop) {
    connect(w, w.view, "drag-motion", on_drag_motion);
    connect(w, w.view, "drag-leave", on_drag_leave);
    connect(w, w.view, "drag-drop", on_drag_drop);
    connect(w, w.view, "drag-data-received", on_drag_data);
  }
  connect(w, webkit_web_view_get_inspector(w.view), "closed", on_inspector_closed);
}

void disconnect_window_signals(Window& w) {
  for (auto [instance, id] : w.handlers) g_signal_handler_disconnect(instance, id);
  w.handlers.clear();
  if (w.leave_source) g_source_remove(w.leave_source);
  w.leave_source = 0;
}

std::optional<std::string> refused_setting(const WindowConfig& c) {
  // What GTK and WebKitGTK have no means for: asked for, it would silently not happen.
  if (c.content_protected) {
    return std::string("content protection is not available: X11 lets any client capture a window");
  }
  if (c.browser_extensions) {
    return std::string("browser extensions are not available in WebKitGTK");
  }
  if (!c.shadow) {
    return std::string("the shadow cannot be switched off: on X11 only a compositor draws one");
  }
  if (c.browser_args && !c.browser_args->empty()) {
    return std::string("extra browser arguments are not available in WebKitGTK");
  }
  if (c.theme) {
    return std::string("a theme of its own is not available: GTK's theme is the whole process's");
  }
  if (c.use_https_scheme) {
    return std::string("the own origin's scheme cannot be https: WebKitGTK answers https itself");
  }
  if (c.always_on_top && c.always_on_bottom) {
    return std::string("a window cannot be always on top and always at the bottom");
  }
  if (c.transparent && !gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
    return std::string("a transparent window needs a display with an RGBA visual");
  }
  if (c.min_size && c.max_size &&
      (c.min_size->width > c.max_size->width || c.min_size->height > c.max_size->height)) {
    return std::string("the minimum size is larger than the maximum size");
  }
  return std::nullopt;
}

PathResult profile_of(const WindowConfig& c, const PathResult& profile_dir) {
  if (c.data_directory) return *c.data_directory;
  if (!profile_dir)
    return base::unexpected("no folder for the web view profile: " + profile_dir.error());
  return *profile_dir;
}

void apply_config(Window& w, const WindowInit& init) {
  const WindowConfig& c = w.config;
  GtkWindow* win = gtk_win(w);
  const int scale = scale_of(w);
  gtk_window_set_title(win, c.title.c_str());
  const Size size = clamp_to_limits(w, c.size);
  gtk_window_set_default_size(win, to_logical(size.width, scale), to_logical(size.height, scale));
  if (c.min_size || c.max_size) {
    // Geometry hints hold even without a window manager.
    GdkGeometry hints{};
    int mask = 0;
    if (c.min_size) {
      hints.min_width = to_logical(c.min_size->width, scale);
      hints.min_height = to_logical(c.min_size->height, scale);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_size) {
      hints.max_width = to_logical(c.max_size->width, scale);
      hints.max_height = to_logical(c.max_size->height, scale);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(mask));
  }
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_focus_on_map(win, c.focus);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  if (c.transparent) {
    // Seen through only where a compositor blends it; refused at start without such a visual.
    gtk_widget_set_visual(w.widget, gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.widget)));
    gtk_widget_set_app_paintable(w.widget, TRUE);
  }
  w.inner_size = w.outer_size = w.reported_size = size;
  if (c.position) {
    gtk_window_move(win, to_logical(c.position->x, scale), to_logical(c.position->y, scale));
    w.inner_position = w.outer_position = w.reported_position = *c.position;
    w.position_known = true;
  } else if (c.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (c.maximized) gtk_window_maximize(win);
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (c.background || c.transparent) {
    // The window and the view show the colour until the page paints; a transparent window
    // without one shows nothing of its own.
    const Rgba b = c.background.value_or(Rgba{0, 0, 0, 0});
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", b.r, b.g,
                  b.b, b.a / 255.0);
    w.css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(w.css, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.widget),
                                   GTK_STYLE_PROVIDER(w.css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GdkRGBA rgba{b.r / 255.0, b.g / 255.0, b.b / 255.0, b.a / 255.0};
    webkit_web_view_set_background_color(w.view, &rgba);
  }
  if (init.icon && init.icon->valid()) {
    GdkPixbuf* pixbuf = pixbuf_of(*init.icon);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  }
  // The window manager's buttons and menu: GTK sets the functions when the window is realised
  // and knows only "closable", so they are set once it is.
  gtk_widget_realize(w.widget);
  if (GdkWindow* g = gtk_widget_get_window(w.widget)) {
    unsigned off = 0;
    if (!c.maximizable) off |= GDK_FUNC_MAXIMIZE;
    if (!c.minimizable) off |= GDK_FUNC_MINIMIZE;
    if (!c.closable) off |= GDK_FUNC_CLOSE;
    if (!c.resizable) off |= GDK_FUNC_RESIZE;
    // With GDK_FUNC_ALL the other bits name the functions taken away.
    if (off) gdk_window_set_functions(g, GdkWMFunction(GDK_FUNC_ALL | off));
  }
}

base::Result<WindowState, std::string> read_state(Window& w) {
  refresh_geometry(w);
  GtkWindow* win = gtk_win(w);
  WindowState s;
  const char* title = gtk_window_get_title(win);
  s.title = title ? title : "";
  s.visible = gtk_widget_get_visible(w.widget);
  s.focused = s.visible && gtk_window_is_active(win);
  s.minimized = w.minimized;
  // Before the window is mapped GTK reports the state asked for.
  s.maximized = gtk_window_is_maximized(win);
  s.fullscreen = w.fullscreen;
  s.decorated = gtk_window_get_decorated(win);
  s.shadow = w.shadow;
  s.resizable = gtk_window_get_resizable(win);
  s.maximizable = w.config.maximizable;
  s.minimizable = w.config.minimizable;
  s.closable = gtk_window_get_deletable(win);
  s.always_on_top = w.above;
  s.inner_size = w.inner_size;
  s.outer_size = w.outer_size;
  s.inner_position = w.inner_position;
  s.outer_position = w.outer_position;
  s.scale_factor = scale_of(w);
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme, nullptr);
  const bool dark_theme = dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  s.theme = dark_theme ? "dark" : "light";
  return s;
}

Status apply_command(Window& w, const WindowCommand& c) {
  GtkWindow* win = gtk_win(w);
  const int scale = scale_of(w);
  switch (c.kind) {
    case WindowCommandKind::show:
      if (!gtk_widget_get_visible(w.widget)) {
        // Back where it was when it was hidden, not where the window manager would put it.
        if (w.position_known) {
          gtk_window_move(win, to_logical(w.outer_position.x, scale),
                          to_logical(w.outer_position.y, scale));
        }
        gtk_widget_show(w.widget);
      }
      return {};
    case WindowCommandKind::hide:
      refresh_geometry(w);
      gtk_widget_hide(w.widget);
      return {};
    case WindowCommandKind::set_focus:
      // A hidden window has nothing to focus; presenting it would show it.
      if (gtk_widget_get_visible(w.widget)) gtk_window_present_with_time(win, server_time(w));
      return {};
    case WindowCommandKind::minimize:
      gtk_window_iconify(win);
      if (!mapped(w)) w.minimized = true;
      return {};
    case WindowCommandKind::unminimize:
      gtk_window_deiconify(win);
      if (!mapped(w)) w.minimized = false;
      return {};
    case WindowCommandKind::maximize: gtk_window_maximize(win); return {};
    case WindowCommandKind::unmaximize: gtk_window_unmaximize(win); return {};
    case WindowCommandKind::toggle_maximize:
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      return {};
    case WindowCommandKind::start_dragging:
      if (w.press && !still_held(*w.press)) w.press.reset();
      if (!w.press) {
        return base::unexpected(std::string("start_dragging needs a mouse button held down in the window"));
      }
      // The window manager moves the window for as long as that button stays down.
      gtk_window_begin_move_drag(win, static_cast<gint>(w.press->button),
                                 static_cast<gint>(w.press->x_root),
                                 static_cast<gint>(w.press->y_root), w.press->time);
      w.press.reset();
      return {};
    case WindowCommandKind::set_decorations: gtk_window_set_decorated(win, c.flag); return {};
    case WindowCommandKind::set_shadow:
      // X11 draws no shadow of its own around an undecorated window (a compositor may); the flag
      // is kept and reported, and asking for it succeeds.
      w.shadow = c.flag;
      return {};
    case WindowCommandKind::set_fullscreen:
      if (c.flag) {
        gtk_window_fullscreen(win);
      } else {
        gtk_window_unfullscreen(win);
      }
      if (!mapped(w)) w.fullscreen = c.flag;
      return {};
    case WindowCommandKind::set_size: {
      const Size size = clamp_to_limits(w, c.size);
      if (size.width == 0 || size.height == 0) {
        return base::unexpected(std::string("a window size needs a width and a height"));
      }
      gtk_window_resize(win, to_logical(size.width, scale), to_logical(size.height, scale));
      // Asked for while hidden, it is the window's starting geometry, not a change to report.
      if (!mapped(w)) w.inner_size = w.outer_size = w.reported_size = size;
      return {};
    }
    case WindowCommandKind::set_position:
      gtk_window_move(win, to_logical(c.position.x, scale), to_logical(c.position.y, scale));
      if (!mapped(w)) w.inner_position = w.outer_position = w.reported_position = c.position;
      w.position_known = true;
      return {};
    case WindowCommandKind::set_title: gtk_window_set_title(win, c.text.c_str()); return {};
    case WindowCommandKind::close: break;  // the host closes windows itself
  }
  return base::unexpected(std::string("this window change is not known"));
}

}  // namespace trellis::gtk::detail
