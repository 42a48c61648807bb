// The GTK clipboard behind the Windows calls. CF_UNICODETEXT is offered as UTF-8 text under the
// text targets, "HTML Format" as text/html holding just its fragment (as Wine maps the two), any
// other registered format under its own name. The contents are gathered while the clipboard is
// open and handed to GTK on close, since GTK replaces the selection as a whole.
#include "platform/linux/clipboard_linux.h"

#include <gtk/gtk.h>

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "platform/clipboard.h"
#include "platform/clipboard_formats.h"

namespace platform {
namespace {

constexpr std::string_view kHtmlFormat = "HTML Format";

std::optional<std::size_t> header_number(std::string_view data, std::string_view field) {
  std::size_t at = data.find(field);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = data.substr(at + field.size());
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

// What close() publishes; owned by GTK's clear callback once handed over.
struct Contents {
  std::map<guint, std::string> by_info;  // bytes to offer, by target info
};

enum : guint { kInfoText = 1, kInfoHtml = 2, kInfoNamed = 16 };

void get_contents(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user_data) {
  auto* contents = static_cast<Contents*>(user_data);
  auto it = contents->by_info.find(info);
  if (it == contents->by_info.end()) return;
  if (info == kInfoText) {
    gtk_selection_data_set_text(selection, it->second.data(), gint(it->second.size()));
  } else {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(it->second.data()),
                           gint(it->second.size()));
  }
}

void clear_contents(GtkClipboard*, gpointer user_data) { delete static_cast<Contents*>(user_data); }

class GtkClipboardStandIn final : public Clipboard {
 public:
  base::Result<void, Win32Error> open() override {
    if (open_) return base::unexpected(kErrorAccessDenied);
    if (!gdk_display_get_default()) return base::unexpected(kErrorNotSupported);
    open_ = true;
    changed_ = false;
    pending_.clear();
    return {};
  }

  base::Result<void, Win32Error> empty() override {
    if (!open_) return base::unexpected(kErrorClipboardNotOpen);
    pending_.clear();
    changed_ = true;
    return {};
  }

  base::Result<ClipboardFormat, Win32Error> register_format(std::string_view name) override {
    return names_.register_name(name);
  }

  base::Result<void, Win32Error> set_data(ClipboardFormat format,
                                          std::span<const uint8_t> data) override {
    if (!open_) return base::unexpected(kErrorClipboardNotOpen);
    if (format != kCfUnicodeText && !names_.name_of(format))
      return base::unexpected(kErrorInvalidParameter);  // a standard format we do not offer
    pending_[format] = std::string(reinterpret_cast<const char*>(data.data()), data.size());
    changed_ = true;
    return {};
  }

  base::Result<void, Win32Error> close() override {
    if (!open_) return base::unexpected(kErrorClipboardNotOpen);
    open_ = false;
    if (!changed_) return {};
    return publish();
  }

 private:
  base::Result<void, Win32Error> publish() {
    auto* contents = new Contents;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    guint next_named = kInfoNamed;
    for (auto& [format, bytes] : pending_) {
      if (format == kCfUnicodeText) {
        gtk_target_list_add_text_targets(list, kInfoText);
        contents->by_info[kInfoText] = unicode_text_to_utf8(bytes);
        continue;
      }
      std::string name = *names_.name_of(format);
      if (base::ascii_iequals(name, kHtmlFormat)) {
        gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kInfoHtml);
        contents->by_info[kInfoHtml] = cf_html_fragment(bytes);
      } else {
        gtk_target_list_add(list, gdk_atom_intern(name.c_str(), FALSE), 0, next_named);
        contents->by_info[next_named++] = bytes;
      }
    }
    gint n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    bool ok;
    if (n == 0) {
      // Emptied and nothing set: give up ownership of whatever was there.
      delete contents;
      gtk_clipboard_set_text(clipboard, "", 0);
      ok = true;
    } else {
      ok = gtk_clipboard_set_with_data(clipboard, targets, guint(n), get_contents, clear_contents,
                                       contents);
      if (!ok) delete contents;
      // Lets a clipboard manager keep the contents after this program ends, as Windows does.
      if (ok) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    }
    gtk_target_table_free(targets, n);
    pending_.clear();
    if (!ok) return base::unexpected(kErrorGenFailure);
    return {};
  }

  bool open_ = false;
  bool changed_ = false;
  std::map<ClipboardFormat, std::string> pending_;
  ClipboardFormatNames names_;
};

}  // namespace

std::string cf_html_fragment(std::string_view data) {
  auto start = header_number(data, "StartFragment:");
  auto end = header_number(data, "EndFragment:");
  if (!start || !end || *start > *end || *end > data.size()) return std::string(data);
  return std::string(data.substr(*start, *end - *start));
}

std::string unicode_text_to_utf8(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t u = char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return base::utf16_to_utf8_lossy(units);
}

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<GtkClipboardStandIn>(); }

}  // namespace platform
