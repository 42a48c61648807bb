// The few Windows Runtime interfaces of Windows.Data.Xml.Dom and Windows.UI.Notifications that the
// toasts call. mingw-w64 has no headers for these namespaces, so they are declared here from their
// published ABI: each interface derives from IInspectable and lists its methods in vtable order up
// to the last one called. Only pointers to them are passed around, never implemented.
#pragma once

#include <windows.h>

#include <inspectable.h>
#include <winstring.h>

namespace platform::winrt {

inline constexpr wchar_t kXmlDocumentClass[] = L"Windows.Data.Xml.Dom.XmlDocument";
inline constexpr wchar_t kToastNotificationClass[] = L"Windows.UI.Notifications.ToastNotification";
inline constexpr wchar_t kToastNotificationManagerClass[] =
    L"Windows.UI.Notifications.ToastNotificationManager";

// Windows.Data.Xml.Dom.IXmlDocument {F7F3A506-1E87-42D6-BCFB-B8C809FA5494}: only passed on.
struct IXmlDocument : IInspectable {};
inline constexpr IID kIidXmlDocument = {
    0xF7F3A506, 0x1E87, 0x42D6, {0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54, 0x94}};

// Windows.Data.Xml.Dom.IXmlDocumentIO {6CD0E74E-EE65-4489-9EBF-CA43E87BA637}
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
};
inline constexpr IID kIidXmlDocumentIO = {
    0x6CD0E74E, 0xEE65, 0x4489, {0x9E, 0xBF, 0xCA, 0x43, 0xE8, 0x7B, 0xA6, 0x37}};

// Windows.UI.Notifications.IToastNotification {997E2675-059E-4E60-8B06-1760917C8B80}: only
// passed on.
struct IToastNotification : IInspectable {};

// Windows.UI.Notifications.IToastNotificationFactory {04124B20-82C6-4229-B109-FD9ED4662B53}
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content,
                                                            IToastNotification** value) = 0;
};
inline constexpr IID kIidToastNotificationFactory = {
    0x04124B20, 0x82C6, 0x4229, {0xB1, 0x09, 0xFD, 0x9E, 0xD4, 0x66, 0x2B, 0x53}};

// Windows.UI.Notifications.IToastNotifier {75927B93-03F3-41EC-91D3-6E5BAC1B38E7}
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics
// {50AC103F-D235-4598-BBEF-98FE4D1A3AD4}
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id,
                                                              IToastNotifier** result) = 0;
};
inline constexpr IID kIidToastNotificationManagerStatics = {
    0x50AC103F, 0xD235, 0x4598, {0xBB, 0xEF, 0x98, 0xFE, 0x4D, 0x1A, 0x3A, 0xD4}};

}  // namespace platform::winrt
