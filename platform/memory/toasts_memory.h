// In-memory toasts: records the calls in order and what was shown, with a failure injectable at
// every step. Documents are not parsed; a test sets load_error to play a malformed one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/toasts.h"

namespace platform {

class MemoryToasts final : public Toasts {
 public:
  std::optional<HResult> create_document_error, load_error, create_toast_error,
      create_notifier_error, show_error;

  struct Shown {
    std::string app_id;
    std::string xml;
  };
  const std::vector<Shown>& shown() const { return shown_; }
  // "create_xml_document", "load_xml", ... in the order they were made.
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& loaded_xml() const { return loaded_; }

  base::Result<std::unique_ptr<XmlDocument>, HResult> create_xml_document() override;
  base::Result<std::unique_ptr<ToastNotification>, HResult> create_toast_notification(
      XmlDocument& document) override;
  base::Result<std::unique_ptr<ToastNotifier>, HResult> create_toast_notifier_with_id(
      std::string_view app_id) override;

 private:
  friend class MemoryXmlDocument;
  friend class MemoryToastNotifier;
  std::vector<Shown> shown_;
  std::vector<std::string> calls_;
  std::vector<std::string> loaded_;
};

}  // namespace platform
