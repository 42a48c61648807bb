/*
 * Implements the "notification" plugin: a page script that replaces window.Notification, and a
 * command handler that shows each requested notification as a desktop toast. A page call such as
 * new Notification(title, {body}) invokes "notify", and handle_command routes it to notify or
 * batch, which check the options with read_options and pass them to show. show builds a toast XML
 * document with notification_xml and hands it to a platform::Toasts instance, made on first use
 * when none was given. The toast goes out through a notifier bound to the application identifier
 * that initialize stores. The permission commands answer "granted" without asking the desktop.
 */
#include "trellis/plugins/notification.h"

#include "trellis/invoke.h"

#include <boost/json.hpp>

#include <cstdio>

namespace trellis::plugins {
namespace {

namespace json = boost::json;

// The script returns early when the page has no __TRELLIS__ bridge. The constructor sends "notify"
// at once; "show" fires when the call resolves and "error" when it rejects, each through both the
// on… property and dispatchEvent. The icon is sent but read_options does not read it, and close
// does nothing.
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  const T = window.__TRELLIS__;
  if (!T) return;
  // The page's Notification API over the plugin: permission is always granted here, and every
  // notification is shown natively.
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeError("Notification needs a title");
      const o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? "" : String(o.body);
      this.icon = o.icon === undefined ? "" : String(o.icon);
      this.tag = o.tag === undefined ? "" : String(o.tag);
      this.data = o.data === undefined ? null : o.data;
      this.silent = !!o.silent;
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      const shown = T.invoke("plugin:notification|notify", {
        options: { title: this.title, body: this.body, icon: this.icon || undefined },
      });
      shown.then(() => this.__fire("show"), (e) => {
        console.error("notification: not shown:", e);
        this.__fire("error");
      });
    }
    __fire(type) {
      const event = new Event(type);
      const handler = this["on" + type];
      if (typeof handler === "function") {
        try { handler.call(this, event); } catch (e) { console.error(e); }
      }
      this.dispatchEvent(event);
    }
    close() {}
    static get permission() { return "granted"; }
    static get maxActions() { return 0; }
    static requestPermission(callback) {
      if (typeof callback === "function") {
        Promise.resolve().then(() => callback("granted"));
      }
      return Promise.resolve("granted");
    }
  }
  Object.defineProperty(window, "Notification", {
    value: Notification, writable: true, configurable: true, enumerable: false,
  });
})();
)JS";

// Text for an XML element: the five special characters escaped, and the control characters that
// XML 1.0 cannot carry at all dropped.
std::string xml_text(std::string_view s) {
  // For example "a<b" followed by byte 0x01 becomes "a&lt;b", with the 0x01 dropped. Bytes of 0x80
  // and above pass unchanged, so UTF-8 text is kept.
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Tab, line feed and carriage return are the only characters below 0x20 that are kept.
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string hresult_text(platform::HResult code) {
  // The buffer is 11 bytes: "0x", eight hex digits and the terminating NUL.
  char hex[11];
  std::snprintf(hex, sizeof(hex), "0x%08X", code);
  auto message = platform::system_message(code);
  // The system text comes first with the code in parentheses; when there is no system text, only
  // the code is returned.
  return message ? *message + " (" + hex + ")" : std::string(hex);
}

struct Options {
  std::string title;
  std::string body;
};

// {title, body?, ...}: other keys (icon, sound...) are accepted and not used here.
base::Result<Options, std::string> read_options(std::string_view command, const json::value& v,
                                                std::string_view key) {
  // Errors name the full command and the argument key, so a bad batch entry reports the key
  // "notifications".
  const json::object* o = v.if_object();
  if (!o) return base::unexpected(arg_error(command, key, "expected an object"));
  Options out;
  const json::value* title = o->if_contains("title");
  if (!title || !title->is_string()) {
    return base::unexpected(arg_error(command, key, "`title` must be a string"));
  }
  out.title = std::string(title->get_string());
  // A null body counts as absent and leaves the body empty.
  if (const json::value* body = o->if_contains("body"); body && !body->is_null()) {
    if (!body->is_string()) {
      return base::unexpected(arg_error(command, key, "`body` must be a string"));
    }
    out.body = std::string(body->get_string());
  }
  // A schedule is refused outright rather than the notification being shown at once.
  if (const json::value* s = o->if_contains("schedule"); s && !s->is_null()) {
    return base::unexpected(
        std::string("notification: scheduled notifications are not available on this desktop"));
  }
  return out;
}

class NotificationPlugin final : public Plugin {
 public:
  // An empty toasts pointer is kept as it is; show creates the system's toasts on first use.
  explicit NotificationPlugin(NotificationSettings settings) : toasts_(std::move(settings.toasts)) {}

  std::string name() const override { return std::string(kNotificationName); }

  base::Result<void, std::string> initialize(App& app, const json::value*) override {
    // initialize must run before any command, because show uses this identifier for every
    // notifier.
    app_id_ = app.config().identifier;
    return {};
  }

  std::string page_script() const override { return std::string(kPageScript); }

  // Returns true for each command answered here, including the ones that reject. Any other command
  // returns false without the resolver being touched.
  bool handle_command(App&, InvokeRecord& r) override {
    std::string_view c = r.plugin_command();
    const Resolver& answer = r.resolver;
    if (c == "is_permission_granted") {
      answer.resolve(true);
    } else if (c == "request_permission" || c == "permission_state") {
      answer.resolve(json::string("granted"));
    } else if (c == "check_permissions") {
      answer.resolve(json::object{{"display", "granted"}});
    } else if (c == "notify" || c == "show") {
      notify(r);
    } else if (c == "batch") {
      batch(r);
    } else if (c == "cancel") {
      // Cancels scheduled notifications; none can be pending here.
      answer.resolve(nullptr);
    } else if (c == "get_pending") {
      answer.resolve(json::array());
    } else if (c == "get_active" || c == "remove_active") {
      answer.reject("notification: `" + std::string(c) +
                    "` is not available on this desktop: shown notifications belong to the "
                    "desktop's notification service");
    } else if (c == "register_action_types" || c == "register_listener" ||
               c == "remove_listener" || c == "create_channel" || c == "delete_channel" ||
               c == "list_channels") {
      answer.reject("notification: `" + std::string(c) +
                    "` is not available on this desktop: notification actions and channels "
                    "exist on mobile systems only");
    } else {
      return false;
    }
    return true;
  }

 private:
  void notify(InvokeRecord& r) {
    // arg_value yields a pointer to the argument's JSON value. A failure here or in the option
    // check rejects the call before anything is shown.
    auto v = arg_value(r, "options");
    if (!v) return r.resolver.reject(v.error());
    auto options = read_options(r.command, **v, "options");
    if (!options) return r.resolver.reject(options.error());
    auto shown = show(*options);
    if (!shown) return r.resolver.reject(shown.error());
    r.resolver.resolve(nullptr);
  }

  void batch(InvokeRecord& r) {
    auto v = arg_value(r, "notifications");
    if (!v) return r.resolver.reject(v.error());
    const json::array* list = (*v)->if_array();
    if (!list) {
      return r.resolver.reject(arg_error(r.command, "notifications", "expected an array"));
    }
    // Every entry is read before any is shown, so a bad entry shows nothing.
    std::vector<Options> all;
    for (const auto& e : *list) {
      auto options = read_options(r.command, e, "notifications");
      if (!options) return r.resolver.reject(options.error());
      all.push_back(std::move(*options));
    }
    // Showing stops at the first failure, and the call rejects; notifications shown before that
    // one stay shown.
    for (const auto& o : all) {
      auto shown = show(o);
      if (!shown) return r.resolver.reject(shown.error());
    }
    r.resolver.resolve(nullptr);
  }

  base::Result<void, std::string> show(const Options& o) {
    // The system's toasts are made only when a notification is first shown, and are reused after
    // that.
    if (!toasts_) toasts_ = platform::make_toasts();
    // Every platform failure becomes one message carrying the HRESULT text after "notification:
    // not shown: ".
    auto fail = [](platform::HResult code) {
      return base::unexpected("notification: not shown: " + hresult_text(code));
    };
    // Each notification gets a new document, toast and notifier; only toasts_ is kept between
    // calls.
    auto document = toasts_->create_xml_document();
    if (!document) return fail(document.error());
    if (auto loaded = (*document)->load_xml(notification_xml(o.title, o.body)); !loaded) {
      return fail(loaded.error());
    }
    auto toast = toasts_->create_toast_notification(**document);
    if (!toast) return fail(toast.error());
    auto notifier = toasts_->create_toast_notifier_with_id(app_id_);
    if (!notifier) return fail(notifier.error());
    if (auto shown = (*notifier)->show(**toast); !shown) return fail(shown.error());
    return {};
  }

  std::shared_ptr<platform::Toasts> toasts_;
  std::string app_id_;
};

}  // namespace

// Both texts are escaped with xml_text, and the body element is written even when the body is
// empty.
std::string notification_xml(std::string_view title, std::string_view body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + xml_text(title) +
         "</text><text>" + xml_text(body) + "</text></binding></visual></toast>";
}

// Returns the same text as the plugin's page_script.
std::string notification_page_script() { return std::string(kPageScript); }

std::unique_ptr<Plugin> make_notification(NotificationSettings settings) {
  return std::make_unique<NotificationPlugin>(std::move(settings));
}

}  // namespace trellis::plugins
