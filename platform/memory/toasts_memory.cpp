/*
 * Plays the toast objects in memory. Each factory call, load_xml and show appends its name to
 * calls_ before checking its injectable error, so failed calls are recorded too. A document keeps
 * the text of its last successful load, and create_toast_notification copies that text into a
 * toast. A notifier remembers its app id and records the pair in shown_ when show succeeds.
 * Documents and notifiers hold a reference to their MemoryToasts, so they must not outlive it.
 */
#include "platform/memory/toasts_memory.h"

namespace platform {

class MemoryXmlDocument final : public XmlDocument {
 public:
  explicit MemoryXmlDocument(MemoryToasts& owner) : owner_(owner) {}
  base::Result<void, HResult> load_xml(std::string_view xml) override {
    owner_.calls_.push_back("load_xml");
    // Every load attempt is kept in loaded_, including one that then fails on load_error.
    owner_.loaded_.emplace_back(xml);
    if (owner_.load_error) return base::unexpected(*owner_.load_error);
    xml_ = std::string(xml);
    return {};
  }
  const std::optional<std::string>& xml() const { return xml_; }

 private:
  MemoryToasts& owner_;
  std::optional<std::string> xml_;
};

namespace {

class MemoryToast final : public ToastNotification {
 public:
  explicit MemoryToast(std::string xml) : xml(std::move(xml)) {}
  std::string xml;
};

}  // namespace

class MemoryToastNotifier final : public ToastNotifier {
 public:
  MemoryToastNotifier(MemoryToasts& owner, std::string app_id)
      : owner_(owner), app_id_(std::move(app_id)) {}
  base::Result<void, HResult> show(ToastNotification& toast) override {
    owner_.calls_.push_back("show");
    if (owner_.show_error) return base::unexpected(*owner_.show_error);
    // The toast must have come from create_toast_notification, because the downcast takes it to be
    // a MemoryToast.
    owner_.shown_.push_back({app_id_, static_cast<MemoryToast&>(toast).xml});
    return {};
  }

 private:
  MemoryToasts& owner_;
  std::string app_id_;
};

base::Result<std::unique_ptr<XmlDocument>, HResult> MemoryToasts::create_xml_document() {
  calls_.push_back("create_xml_document");
  if (create_document_error) return base::unexpected(*create_document_error);
  return std::unique_ptr<XmlDocument>(std::make_unique<MemoryXmlDocument>(*this));
}

base::Result<std::unique_ptr<ToastNotification>, HResult> MemoryToasts::create_toast_notification(
    XmlDocument& document) {
  calls_.push_back("create_toast_notification");
  if (create_toast_error) return base::unexpected(*create_toast_error);
  const auto& xml = static_cast<MemoryXmlDocument&>(document).xml();
  // A document with no successful load has no text and is refused with E_INVALIDARG.
  if (!xml) return base::unexpected(kEInvalidArg);
  return std::unique_ptr<ToastNotification>(std::make_unique<MemoryToast>(*xml));
}

base::Result<std::unique_ptr<ToastNotifier>, HResult> MemoryToasts::create_toast_notifier_with_id(
    std::string_view app_id) {
  calls_.push_back("create_toast_notifier_with_id");
  if (create_notifier_error) return base::unexpected(*create_notifier_error);
  return std::unique_ptr<ToastNotifier>(
      std::make_unique<MemoryToastNotifier>(*this, std::string(app_id)));
}

}  // namespace platform
