/*
 * Gives a GTK test app on X11 its support code: reading asset files under a root folder, appending
 * one JSON line per check to a report file, counting live child processes through /proc, spawning
 * commands with an exit callback, and driving test steps from a 20 ms GLib timer. Steps::start
 * runs the first step's action, then each tick polls that step's condition until it holds or its
 * deadline passes, writes a report line, and begins the next step. Input wraps an X display with
 * the XTest extension to fake pointer and key events and to read window geometry. The last three
 * helpers search GTK toplevel windows.
 */
#include "tests/gtk/app/support.h"

#include <boost/json/serialize.hpp>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace gtk_test {

namespace fs = std::filesystem;
namespace json = boost::json;

std::optional<std::string> FolderAssets::get(std::string_view key) const {
  // relative_path drops any root, so the key "/a/b" resolves to root_/a/b, and any ".." part
  // rejects the key so it cannot climb above root_.
  fs::path rel = fs::path(std::string(key)).relative_path();
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::ifstream in(root_ / rel, std::ios::binary);
  // A directory is rejected even if it opened without error, and a missing or unreadable file also
  // gives nullopt.
  if (!in || fs::is_directory(root_ / rel)) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Report::Report(fs::path path) : path_(std::move(path)) {
  // Empties the report once per run; add reopens the file in append mode on every call, so each
  // line is flushed when that stream closes.
  std::ofstream(path_, std::ios::trunc).flush();
}

void Report::add(std::string_view check, bool ok, const json::value& detail) {
  // One object per line, for example {"check":"x","ok":false,"detail":null}.
  json::object line{{"check", check}, {"ok", ok}, {"detail", detail}};
  std::ofstream out(path_, std::ios::app);
  out << json::serialize(line) << '\n';
}

// Counts direct children of this process whose command name equals comm, leaving out zombies.
int children_named(std::string_view comm) {
  int n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) continue;
    // rfind is used because the command name may itself contain ')'; for "12 (a b) S 7 ..." the
    // name is "a b", the state is S and the parent pid is 7.
    std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z" && text.substr(open + 1, close - open - 1) == comm) ++n;
  }
  return n;
}

void spawn(const std::vector<std::string>& argv, std::function<void(int)> done) {
  std::vector<gchar*> args;
  // These pointers borrow argv's strings and are only needed during g_spawn_async.
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // DO_NOT_REAP_CHILD leaves reaping to the child watch, which is what delivers the wait status to
  // done; done gets -1 only when the command cannot start.
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                     nullptr, &pid, &error)) {
    g_error_free(error);
    done(-1);
    return;
  }
  // The heap copy belongs to the watch source, and the destroy notify deletes it once the source
  // is removed.
  auto* callback = new std::function<void(int)>(std::move(done));
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid pid, gint status, gpointer data) {
        g_spawn_close_pid(pid);
        (*static_cast<std::function<void(int)>*>(data))(status);
      },
      callback, [](gpointer data) { delete static_cast<std::function<void(int)>*>(data); });
}

// Folds a list of stages into one Step: until moves on by at most one stage per call, and only
// once the current stage's condition holds (or it has none). With 3 stages, successive true
// conditions take at from 0 to 3, and until returns true only then.
Step staged(std::string check, std::vector<Stage> stages, std::function<json::value()> detail,
            std::function<bool()> right) {
  struct State {
    std::vector<Stage> stages;
    std::size_t at = 0;
  };
  // Shared so the three lambdas copied into the Step all see the same stage index.
  auto state = std::make_shared<State>(State{std::move(stages)});
  auto act = [state] {
    state->at = 0;
    if (!state->stages.empty() && state->stages[0].act) state->stages[0].act();
  };
  auto until = [state] {
    auto& s = *state;
    if (s.at < s.stages.size() && (!s.stages[s.at].until || s.stages[s.at].until())) {
      // The next stage acts now; what it brings about is looked at on a later turn.
      if (++s.at < s.stages.size() && s.stages[s.at].act) s.stages[s.at].act();
    }
    return s.at >= s.stages.size();
  };
  auto described = [state, detail] {
    const auto& s = *state;
    // Names the stage that never finished when the step timed out, or "all".
    json::object o{{"stage", s.at < s.stages.size() ? s.stages[s.at].what : "all"}};
    if (detail) o["seen"] = detail();
    return json::value(o);
  };
  return Step{std::move(check), act, until, described, std::move(right)};
}

Steps::Steps(Report& report, std::vector<Step> steps, std::function<void()> finished)
    : report_(report), steps_(std::move(steps)), finished_(std::move(finished)) {}

void Steps::start() {
  begin(0);
  // Passes this to the timer, so the Steps object must stay alive until finished_ has run.
  g_timeout_add(20, &Steps::tick, this);
}

void Steps::begin(std::size_t i) {
  at_ = i;
  if (at_ >= steps_.size()) return;
  // far_off_ms is in milliseconds, while the monotonic clock counts microseconds.
  deadline_ = g_get_monotonic_time() + gint64{far_off_ms} * 1000;
  if (steps_[at_].act) steps_[at_].act();
}

gboolean Steps::tick(gpointer data) {
  auto& self = *static_cast<Steps*>(data);
  if (self.at_ < self.steps_.size()) {
    Step& step = self.steps_[self.at_];
    const bool reached = !step.until || step.until();
    // On timeout ok is false, and right is never called.
    if (!reached && g_get_monotonic_time() < self.deadline_) return G_SOURCE_CONTINUE;
    const bool ok = reached && (!step.right || step.right());
    self.report_.add(step.check, ok, step.detail ? step.detail() : json::value(nullptr));
    // The next step's condition is first looked at on the next tick, after its action.
    self.begin(self.at_ + 1);
    if (self.at_ < self.steps_.size()) return G_SOURCE_CONTINUE;
  }
  // Also reached on the first tick when steps_ is empty.
  self.finished_();
  return G_SOURCE_REMOVE;
}

std::unique_ptr<Input> Input::open() {
  Display* d = XOpenDisplay(nullptr);
  // Returns null when no display can be opened or XTest is absent; the Input then owns the display
  // and closes it on destruction.
  if (!d) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return nullptr;
  }
  return std::unique_ptr<Input>(new Input(d));
}

Input::~Input() {
  XCloseDisplay(static_cast<Display*>(display_));
}

namespace {

Display* x(void* display) {
  return static_cast<Display*>(display);
}

::Window xid_of(GtkWidget* widget) {
  GdkWindow* g = widget ? gtk_widget_get_window(widget) : nullptr;
  // Gives None for a null widget, a widget with no window, or a non-X11 window.
  return g && GDK_IS_X11_WINDOW(g) ? gdk_x11_window_get_xid(g) : None;
}

}  // namespace

void Input::move(int to_x, int to_y) const {
  // Screen -1 means the pointer's current screen.
  XTestFakeMotionEvent(x(display_), -1, to_x, to_y, CurrentTime);
  // XSync pushes the fake event to the server before returning.
  XSync(x(display_), False);
}

void Input::press(unsigned button) const {
  XTestFakeButtonEvent(x(display_), button, True, CurrentTime);
  XSync(x(display_), False);
}

void Input::release(unsigned button) const {
  XTestFakeButtonEvent(x(display_), button, False, CurrentTime);
  XSync(x(display_), False);
}

// Sends count press/release pairs with a single sync at the end, so a count of 2 arrives as a
// double click.
void Input::click(unsigned button, int count) const {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(x(display_), button, True, CurrentTime);
    XTestFakeButtonEvent(x(display_), button, False, CurrentTime);
  }
  XSync(x(display_), False);
}

void Input::key(const char* keysym) const {
  const KeyCode code = XKeysymToKeycode(x(display_), XStringToKeysym(keysym));
  XTestFakeKeyEvent(x(display_), code, True, CurrentTime);
  XTestFakeKeyEvent(x(display_), code, False, CurrentTime);
  XSync(x(display_), False);
}

std::optional<Rect> Input::viewable(GtkWidget* widget) const {
  const ::Window w = xid_of(widget);
  XWindowAttributes a;
  // Only a mapped window whose ancestors are also mapped counts as viewable.
  if (w == None || !XGetWindowAttributes(x(display_), w, &a) || a.map_state != IsViewable) {
    return std::nullopt;
  }
  int root_x = 0, root_y = 0;
  ::Window child = None;
  // Turns the window's origin into root-window coordinates.
  XTranslateCoordinates(x(display_), w, a.root, 0, 0, &root_x, &root_y, &child);
  return Rect{root_x, root_y, a.width, a.height};
}

void Input::move_window(GtkWidget* widget, int to_x, int to_y) const {
  XMoveWindow(x(display_), xid_of(widget), to_x, to_y);
  XSync(x(display_), False);
}

GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  // Stops at the first match; g_list_free frees only the list, not the windows.
  for (GList* l = all; l && !found; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

bool menu_shown() {
  bool shown = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !shown; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    // A popup menu lives in its own toplevel whose child is a GtkMenu, and it counts as shown only
    // while that toplevel is mapped.
    shown = child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data));
  }
  g_list_free(all);
  return shown;
}

GtkWidget* tray_plug() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) {
    // Finds the first plug that has been embedded into a socket.
    if (GTK_IS_PLUG(l->data) && gtk_plug_get_embedded(GTK_PLUG(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(all);
  return found;
}

}  // namespace gtk_test
