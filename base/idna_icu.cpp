// Domain to ASCII through ICU's UTS #46 implementation.
#include "base/idna.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace base::idna {
namespace {

// ICU has no switch for CheckHyphens or VerifyDnsLength: it always reports these, and the URL
// Standard runs with both off, so they do not count as failures.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct Closer {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// One converter for the process; ICU's UIDNA is immutable and safe to share between threads.
const UIDNA* converter() {
  static const std::unique_ptr<UIDNA, Closer> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status) || p == nullptr) fail_fast("idna: ICU could not open its UTS #46 data");
    return std::unique_ptr<UIDNA, Closer>(p);
  }();
  return instance.get();
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(converter(), domain.data(),
                                             static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

}  // namespace base::idna
