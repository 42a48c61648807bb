// Toasts through the Windows Runtime: XmlDocument, LoadXml, the ToastNotification factory,
// ToastNotificationManager.CreateToastNotifierWithId and ToastNotifier.Show.
//
// Every object keeps the calling thread's Windows Runtime apartment entered for its lifetime, so
// the interfaces it holds stay valid whoever else leaves the apartment; all of them are created,
// used and dropped on the window thread.
#include <windows.h>

#include <roapi.h>
#include <winstring.h>

#include <utility>

#include "platform/toasts.h"
#include "platform/windows/text_windows.h"
#include "platform/windows/winrt_toasts.h"

namespace platform {
namespace {

// An interface pointer released when dropped.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Moving leaves the source null, so only one of the two Refs ever calls Release.
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // put and put_void hand out the slot for an out-parameter without releasing what it holds, so
  // they are used only on an empty Ref.
  T** put() { return &p_; }
  void** put_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

class Apartment {
 public:
  // Enters a single-threaded Windows Runtime apartment; the destructor leaves it only when
  // entering succeeded, pairing each successful RoInitialize with one RoUninitialize.
  Apartment() : hr_(RoInitialize(RO_INIT_SINGLETHREADED)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  // RPC_E_CHANGED_MODE: the thread is in the multithreaded apartment already, which serves too.
  ~Apartment() {
    if (SUCCEEDED(hr_)) RoUninitialize();
  }

 private:
  HRESULT hr_;
};

class HString {
 public:
  // Copies text into an HSTRING; on failure value_ stays null and status() reports the error,
  // which every caller checks before get().
  explicit HString(std::wstring_view text) {
    hr_ = WindowsCreateString(text.data(), UINT32(text.size()), &value_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  ~HString() {
    if (value_) WindowsDeleteString(value_);
  }
  HRESULT status() const { return hr_; }
  HSTRING get() const { return value_; }

 private:
  HSTRING value_ = nullptr;
  HRESULT hr_;
};

// FAILED tests for a negative code, so success and every other non-negative code become success.
base::Result<void, HResult> check(HRESULT hr) {
  if (FAILED(hr)) return base::unexpected(HResult(hr));
  return {};
}

template <class T>
base::Result<void, HResult> factory(const wchar_t* class_name, const IID& iid, Ref<T>& out) {
  HString name(class_name);
  if (FAILED(name.status())) return check(name.status());
  return check(RoGetActivationFactory(name.get(), iid, out.put_void()));
}

class WinRtXmlDocument final : public XmlDocument {
 public:
  // Creates the XmlDocument and keeps two of its interfaces: IXmlDocumentIO for LoadXml and
  // IXmlDocument for the toast factory. The IInspectable is released on return, and the two kept
  // references hold the object alive.
  base::Result<void, HResult> activate() {
    HString name(winrt::kXmlDocumentClass);
    if (FAILED(name.status())) return check(name.status());
    Ref<IInspectable> instance;
    if (auto a = check(RoActivateInstance(name.get(), instance.put())); !a) return a;
    if (auto q = check(instance->QueryInterface(winrt::kIidXmlDocumentIO, io_.put_void())); !q)
      return q;
    return check(instance->QueryInterface(winrt::kIidXmlDocument, document_.put_void()));
  }

  // The UTF-8 text is widened to UTF-16 for the HSTRING; a parse failure comes back as LoadXml's
  // HRESULT.
  base::Result<void, HResult> load_xml(std::string_view xml) override {
    const std::wstring text = win::wide(xml);
    HString value(text);
    if (FAILED(value.status())) return check(value.status());
    return check(io_->LoadXml(value.get()));
  }

  winrt::IXmlDocument* document() const { return document_.get(); }

 private:
  Apartment apartment_;  // entered first, left last
  Ref<winrt::IXmlDocumentIO> io_;
  Ref<winrt::IXmlDocument> document_;
};

class WinRtToast final : public ToastNotification {
 public:
  Ref<winrt::IToastNotification>& ref() { return toast_; }

 private:
  // As in WinRtXmlDocument, the apartment precedes the Ref, so toast_ is released before the
  // apartment is left.
  Apartment apartment_;
  Ref<winrt::IToastNotification> toast_;
};

class WinRtNotifier final : public ToastNotifier {
 public:
  Ref<winrt::IToastNotifier>& ref() { return notifier_; }

  base::Result<void, HResult> show(ToastNotification& toast) override {
    // Only a WinRtToast holds the interface that Show needs; any other ToastNotification, or one
    // holding no interface, is refused with kEInvalidArg.
    auto* ours = dynamic_cast<WinRtToast*>(&toast);
    if (!ours || !ours->ref().get()) return base::unexpected(kEInvalidArg);
    return check(notifier_->Show(ours->ref().get()));
  }

 private:
  Apartment apartment_;
  Ref<winrt::IToastNotifier> notifier_;
};

class WinRtToasts final : public Toasts {
 public:
  base::Result<std::unique_ptr<XmlDocument>, HResult> create_xml_document() override {
    // The document is activated before it is handed out, so no caller gets a document without its
    // interfaces.
    auto document = std::make_unique<WinRtXmlDocument>();
    if (auto a = document->activate(); !a) return base::unexpected(a.error());
    return std::unique_ptr<XmlDocument>(std::move(document));
  }

  base::Result<std::unique_ptr<ToastNotification>, HResult> create_toast_notification(
      XmlDocument& document) override {
    // The document must come from create_xml_document, because its IXmlDocument is what the
    // factory consumes.
    auto* ours = dynamic_cast<WinRtXmlDocument*>(&document);
    if (!ours) return base::unexpected(kEInvalidArg);
    // Made before the factory lookup, so its apartment is entered before any Windows Runtime call
    // here, and the new interface is stored straight into it.
    auto toast = std::make_unique<WinRtToast>();
    Ref<winrt::IToastNotificationFactory> make;
    if (auto f = factory(winrt::kToastNotificationClass, winrt::kIidToastNotificationFactory, make);
        !f)
      return base::unexpected(f.error());
    // The factory Ref is released on return; the toast keeps its own reference in ref().
    if (auto c = check(make->CreateToastNotification(ours->document(), toast->ref().put())); !c)
      return base::unexpected(c.error());
    return std::unique_ptr<ToastNotification>(std::move(toast));
  }

  base::Result<std::unique_ptr<ToastNotifier>, HResult> create_toast_notifier_with_id(
      std::string_view app_id) override {
    // As for toasts, the notifier's apartment is entered before the manager's factory is fetched.
    auto notifier = std::make_unique<WinRtNotifier>();
    Ref<winrt::IToastNotificationManagerStatics> manager;
    if (auto f = factory(winrt::kToastNotificationManagerClass,
                         winrt::kIidToastNotificationManagerStatics, manager);
        !f)
      return base::unexpected(f.error());
    // The app id is widened to UTF-16, and CreateToastNotifierWithId binds the new notifier to it.
    const std::wstring id = win::wide(app_id);
    HString value(id);
    if (FAILED(value.status())) return base::unexpected(HResult(value.status()));
    if (auto c = check(manager->CreateToastNotifierWithId(value.get(), notifier->ref().put())); !c)
      return base::unexpected(c.error());
    return std::unique_ptr<ToastNotifier>(std::move(notifier));
  }
};

}  // namespace

// The object holds no state; all state lives in the documents, toasts and notifiers it creates.
std::unique_ptr<Toasts> make_toasts() { return std::make_unique<WinRtToasts>(); }

}  // namespace platform
