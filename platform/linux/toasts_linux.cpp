// Toasts through the freedesktop notification service. The document is parsed with libxml2;
// the summary and body are the first two texts of the toast's binding; the default action (a
// click on the notification) starts this program with the launch URI, which is what Windows
// does for a toast of activation type "protocol".
#include "platform/linux/toasts_linux.h"

#include <libnotify/notify.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

#include "platform/process.h"
#include "platform/toasts.h"

namespace platform {
namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// NONET stops network fetches, and the two flags keep libxml2 from printing diagnostics.
base::Result<DocPtr, HResult> parse(std::string_view xml) {
  DocPtr doc(xmlReadMemory(xml.data(), int(xml.size()), "toast.xml", "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A document with a DOCTYPE (internal subset) or without a root element is refused as a parse
  // error.
  if (!doc || doc->intSubset || !xmlDocGetRootElement(doc.get()))
    return base::unexpected(kXmlParseError);
  return doc;
}

// Only element nodes match, so text and comment nodes are skipped.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name),
                                                       name) == 0;
}

// A null parent yields null, so lookups can be chained without checks in between.
const xmlNode* first_child(const xmlNode* parent, const char* name) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

// A missing attribute and an empty one both give an empty string.
std::string property(const xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// xmlNodeGetContent joins the text of all descendants, so markup nested inside a text element is
// flattened.
std::string content(const xmlNode* node) {
  xmlChar* v = xmlNodeGetContent(node);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Only a toast root is accepted. Missing visual or binding elements still succeed, but with no
// texts.
base::Result<ToastContent, HResult> content_of(xmlDoc* doc) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!named(root, "toast")) return base::unexpected(kEInvalidArg);
  ToastContent out;
  out.activation_type = property(root, "activationType");
  out.launch = property(root, "launch");
  const xmlNode* binding = first_child(first_child(root, "visual"), "binding");
  // Only the binding's direct text children are taken, in document order.
  for (const xmlNode* c = binding ? binding->children : nullptr; c; c = c->next)
    if (named(c, "text")) out.texts.push_back(content(c));
  return out;
}

class LinuxXmlDocument final : public XmlDocument {
 public:
  // A failed load keeps the previously loaded document.
  base::Result<void, HResult> load_xml(std::string_view xml) override {
    auto doc = parse(xml);
    if (!doc) return base::unexpected(doc.error());
    doc_ = std::move(*doc);
    return {};
  }
  xmlDoc* doc() const { return doc_.get(); }

 private:
  DocPtr doc_;
};

class LinuxToast final : public ToastNotification {
 public:
  explicit LinuxToast(ToastContent content) : content_(std::move(content)) {}
  const ToastContent& content() const { return content_; }

 private:
  ToastContent content_;
};

struct Launch {
  std::string exe;
  std::string uri;
};

void on_default_action(NotifyNotification*, char*, gpointer user_data) {
  auto* launch = static_cast<Launch*>(user_data);
  // The strings stay alive as long as the notification holds the Launch. data() on a non-const
  // string gives the char* that argv needs.
  gchar* argv[] = {launch->exe.data(), launch->uri.data(), nullptr};
  // No shell: the URI is one argument, whatever it holds.
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

// Given to libnotify as the action's free function, so each Launch is deleted when libnotify drops
// the action.
void free_launch(gpointer p) { delete static_cast<Launch*>(p); }

// Releases the reference that show kept after a successful display.
void on_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

// Asks the server on every call. The returned capability strings and the list are both freed here.
bool server_takes_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* l = caps; l; l = l->next)
    if (std::strcmp(static_cast<const char*>(l->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

class LinuxToastNotifier final : public ToastNotifier {
 public:
  explicit LinuxToastNotifier(std::string app_id) : app_id_(std::move(app_id)) {}

  base::Result<void, HResult> show(ToastNotification& toast) override {
    // The toast must have come from LinuxToasts::create_toast_notification, otherwise this cast is
    // invalid.
    const ToastContent& c = static_cast<LinuxToast&>(toast).content();
    // A missing first or second text gives an empty summary or body.
    std::string summary = c.texts.size() > 0 ? c.texts[0] : std::string();
    std::string body = c.texts.size() > 1 ? c.texts[1] : std::string();
    // A toast's texts are plain; a server that reads markup must see them escaped.
    if (server_takes_markup()) {
      gchar* escaped = g_markup_escape_text(body.c_str(), gssize(body.size()));
      body = escaped;
      g_free(escaped);
    }
    // No icon is passed.
    NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(n, app_id_.c_str());
    // The click action is added only for protocol activation with a non-empty launch URI, and only
    // when the executable's path is known.
    if (c.activation_type == "protocol" && !c.launch.empty()) {
      auto exe = make_current_process()->module_file_name();
      if (exe) {
        notify_notification_add_action(n, "default", "Open", on_default_action,
                                       new Launch{*exe, c.launch}, free_launch);
      }
    }
    GError* error = nullptr;
    // On failure the only reference is released here and no closed handler is connected.
    if (!notify_notification_show(n, &error)) {
      g_clear_error(&error);
      g_object_unref(n);
      return base::unexpected(kEFail);
    }
    // The notification stays alive until the server closes it, so that a click still finds it.
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
    return {};
  }

 private:
  std::string app_id_;
};

class LinuxToasts final : public Toasts {
 public:
  base::Result<std::unique_ptr<XmlDocument>, HResult> create_xml_document() override {
    return std::unique_ptr<XmlDocument>(std::make_unique<LinuxXmlDocument>());
  }

  base::Result<std::unique_ptr<ToastNotification>, HResult> create_toast_notification(
      XmlDocument& document) override {
    xmlDoc* doc = static_cast<LinuxXmlDocument&>(document).doc();
    if (!doc) return base::unexpected(kEInvalidArg);  // nothing loaded
    auto c = content_of(doc);
    if (!c) return base::unexpected(c.error());
    return std::unique_ptr<ToastNotification>(std::make_unique<LinuxToast>(std::move(*c)));
  }

  base::Result<std::unique_ptr<ToastNotifier>, HResult> create_toast_notifier_with_id(
      std::string_view app_id) override {
    if (app_id.empty()) return base::unexpected(kEInvalidArg);
    // libnotify is initialised once, with the first notifier's id. Later notifiers set their own
    // id on each notification through set_app_name.
    if (!notify_is_initted() && !notify_init(std::string(app_id).c_str()))
      return base::unexpected(kEFail);
    return std::unique_ptr<ToastNotifier>(
        std::make_unique<LinuxToastNotifier>(std::string(app_id)));
  }
};

}  // namespace

// Parses and reads a toast without going through an XmlDocument. Errors are the same as those of
// load_xml and create_toast_notification.
base::Result<ToastContent, HResult> read_toast_content(std::string_view xml) {
  auto doc = parse(xml);
  if (!doc) return base::unexpected(doc.error());
  return content_of(doc->get());
}

std::unique_ptr<Toasts> make_toasts() { return std::make_unique<LinuxToasts>(); }

}  // namespace platform
