// Toast notifications, shaped like the Windows Runtime classes Windows.Data.Xml.Dom.XmlDocument,
// Windows.UI.Notifications.ToastNotification and ToastNotificationManager /ToastNotifier.
// Every call answers an HRESULT on failure.
//
// Thread: the main (window) thread only.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/error.h"

namespace platform {

inline constexpr HResult kEInvalidArg = 0x80070057u;   // E_INVALIDARG
inline constexpr HResult kXmlParseError = 0xC00CE556u;  // XML_E_INVALIDATROOTLEVEL and kin

class XmlDocument {
 public:
  virtual ~XmlDocument() = default;
  // XmlDocument.LoadXml: fails on text that is not well-formed XML.
  virtual base::Result<void, HResult> load_xml(std::string_view xml) = 0;
};

class ToastNotification {
 public:
  virtual ~ToastNotification() = default;
};

class ToastNotifier {
 public:
  virtual ~ToastNotifier() = default;
  // ToastNotifier.Show. Once shown, the toast lives on in the system.
  virtual base::Result<void, HResult> show(ToastNotification& toast) = 0;
};

class Toasts {
 public:
  virtual ~Toasts() = default;

  virtual base::Result<std::unique_ptr<XmlDocument>, HResult> create_xml_document() = 0;
  // ToastNotification's factory CreateToastNotification, from a loaded document.
  virtual base::Result<std::unique_ptr<ToastNotification>, HResult> create_toast_notification(
      XmlDocument& document) = 0;
  // ToastNotificationManager.CreateToastNotifierWithId.
  virtual base::Result<std::unique_ptr<ToastNotifier>, HResult> create_toast_notifier_with_id(
      std::string_view app_id) = 0;
};

// The system's toasts. Here: the freedesktop notification service (libnotify) shows the
// binding's first two texts as summary and body; clicking it starts this program's own
// executable with the toast's `launch` URI as its only argument, as Windows does for a toast of
// activation type "protocol". Needs the window thread's main loop for the click.
std::unique_ptr<Toasts> make_toasts();

}  // namespace platform
