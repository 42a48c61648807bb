// Why a download failed, and the answer the page gets for it.
#pragma once

#include <cstdint>
#include <string>

namespace fetch {

// The outcome of a failed download. `status` is meaningful for Http only.
struct DownloadErrorKind {
  enum Kind {
    Cancelled,     // the cancellation was seen, or the page channel refused a progress message
    Expired,       // the server answered 401
    NotFound,      // the server answered 404
    Http,          // another status the transfer does not accept
    Interrupted,   // the HTTP/1.1 request failed, or a body read failed, timed out or ended early
    SizeMismatch,  // a declared length differs from the expected size, or the body ran past it
    SaveFailed,    // the partial file could not be created, written, flushed, synced, checked or
                   // finalised
  };

  Kind kind = Cancelled;
  std::uint16_t status = 0;

  DownloadErrorKind() = default;
  DownloadErrorKind(Kind k) : kind(k) {}  // NOLINT: a kind is an error kind
  static DownloadErrorKind http(std::uint16_t status) {
    DownloadErrorKind e(Http);
    e.status = status;
    return e;
  }

  friend bool operator==(const DownloadErrorKind& a, const DownloadErrorKind& b) {
    return a.kind == b.kind && (a.kind != Http || a.status == b.status);
  }
};

// The answer text: "CANCELLED" or a Korean sentence for the user.
std::string download_error_text(const DownloadErrorKind& error);

}  // namespace fetch
