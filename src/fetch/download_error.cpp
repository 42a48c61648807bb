/*
 * Maps each failure kind to the page's answer text: the plain marker CANCELLED, or a Korean
 * sentence for the user, with only Http folding in the status code.
 */
#include "src/fetch/download_error.h"

#include "base/result.h"

namespace fetch {

std::string download_error_text(const DownloadErrorKind& error) {
  switch (error.kind) {
    case DownloadErrorKind::Cancelled:
      return "CANCELLED";
    case DownloadErrorKind::Expired:
      return "내려받기 링크가 만료되었습니다. 다시 시도해 주세요.";
    case DownloadErrorKind::NotFound:
      return "파일을 찾을 수 없습니다. 삭제되었거나 권한이 바뀌었을 수 있습니다.";
    case DownloadErrorKind::Http:
      return "서버가 파일을 보내지 못했습니다 (HTTP " + std::to_string(error.status) + ").";
    case DownloadErrorKind::Interrupted:
      return "연결이 끊겨 파일을 다 받지 못했습니다. 다시 시도해 주세요.";
    case DownloadErrorKind::SizeMismatch:
      return "받은 파일 크기가 맞지 않습니다. 다시 시도해 주세요.";
    case DownloadErrorKind::SaveFailed:
      return "다운로드 폴더에 저장하지 못했습니다. 저장 공간과 권한을 확인해 주세요.";
  }
  // Reached only when kind holds a value outside the enum, as from a cast, since the switch
  // returns for every listed kind.
  base::fail_fast("download_error_text: unknown error kind");
}

}  // namespace fetch
