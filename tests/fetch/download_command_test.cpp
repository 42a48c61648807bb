/*
 * Checks two parts of the download code against tables: which URLs validate_download_url accepts,
 * and the exact user-facing text download_error_text returns for each error kind. Every URL row is
 * built from the first two allowed hosts, one fixed path and a token. Each rejected row differs
 * from an accepted one by a single change, such as case, port, userinfo, query, fragment, scheme,
 * path segment, token length or character, or host suffix.
 */
#include <gtest/gtest.h>

#include "src/fetch/download_error.h"
#include "src/fetch/download_url.h"

namespace {

using fetch::ALLOWED_DOWNLOAD_HOSTS;

TEST(DownloadUrl, OnlyTheExactFormOnTheAllowedHostsPasses) {
  const std::string maker(ALLOWED_DOWNLOAD_HOSTS[0]);
  const std::string server(ALLOWED_DOWNLOAD_HOSTS[1]);
  const std::string path = "/pelm-api/api/v1/storage/download/";
  // Together with the 128, 15 and 129 byte rows, this fixes the accepted token length at 16 to 128
  // bytes inclusive.
  const std::string token = "abcDEF0123_-wxyz";  // 16 bytes
  // An uppercased copy of the first host, expected to be rejected, so host matching is
  // case-sensitive.
  auto upper = maker;
  // Casting to unsigned char before std::toupper avoids undefined behaviour for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string url;
    bool ok;
  } rows[] = {
      {"https://" + maker + path + token, true},
      {"https://" + server + path + token, true},
      {"https://" + maker + path + std::string(128, 'a'), true},
      {"https://" + maker + path + std::string(15, 'a'), false},
      {"https://" + maker + path + std::string(129, 'a'), false},
      {"https://" + maker + path + token + ".", false},
      {"https://" + maker + path + token + "~", false},
      {"https://" + upper + path + token, false},
      {"https://" + maker + ":443" + path + token, false},   // default port written out
      {"https://" + maker + ":8443" + path + token, false},  // any explicit port
      {"https://" + maker + path + token + "/", false},
      {"https://" + maker + path + token + "?", false},
      {"https://" + maker + path + token + "?a=b", false},
      {"https://" + maker + path + token + "#", false},
      {"https://user@" + maker + path + token, false},
      {"https://:secret@" + maker + path + token, false},
      {"http://" + maker + path + token, false},
      {"HTTPS://" + maker + path + token, false},
      {"https://" + maker + "/files" + path + token, false},  // extra prefix segment
      {"https://" + maker + "/pelm-api/api/v1/storage/" + token, false},
      {"https://" + maker + "/pelm-api/api/v1/storage/Download/" + token, false},
      {"https://" + maker + "/pelm-api/api/v1/./storage/download/" + token, false},
      {"https://" + maker + "." + path + token, false},
      {"https://www." + maker + path + token, false},
      {"https://127.0.0.1" + path + token, false},
      {"https://example.com" + path + token, false},
      {" https://" + maker + path + token, false},
      {"https:\\\\" + maker + path + token, false},
      {"https://" + maker + path + "%41" + token, false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& r : rows) {
    // The URL is printed in brackets so that a leading space or an empty string is visible in a
    // failure message.
    EXPECT_EQ(fetch::validate_download_url(r.url).has_value(), r.ok) << "[" << r.url << "]";
  }
  // Beyond acceptance, the parsed result exposes the host and the path segments, and the last
  // segment is the token itself.
  auto parsed = fetch::validate_download_url("https://" + maker + path + token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->host, maker);
  EXPECT_EQ(parsed->path.back(), token);
}

TEST(DownloadErrorText, EveryKindHasItsAnswer) {
  using K = fetch::DownloadErrorKind;
  struct Row {
    K kind;
    const char* text;
  } rows[] = {
      {K::Cancelled, "CANCELLED"},
      {K::Expired, "내려받기 링크가 만료되었습니다. 다시 시도해 주세요."},
      {K::NotFound, "파일을 찾을 수 없습니다. 삭제되었거나 권한이 바뀌었을 수 있습니다."},
      {K::http(500), "서버가 파일을 보내지 못했습니다 (HTTP 500)."},
      {K::http(206), "서버가 파일을 보내지 못했습니다 (HTTP 206)."},
      {K::Interrupted, "연결이 끊겨 파일을 다 받지 못했습니다. 다시 시도해 주세요."},
      {K::SizeMismatch, "받은 파일 크기가 맞지 않습니다. 다시 시도해 주세요."},
      {K::SaveFailed, "다운로드 폴더에 저장하지 못했습니다. 저장 공간과 권한을 확인해 주세요."},
  };
  // Streaming the expected text names the failing row.
  for (const auto& r : rows) EXPECT_EQ(fetch::download_error_text(r.kind), r.text) << r.text;
}

}  // namespace
