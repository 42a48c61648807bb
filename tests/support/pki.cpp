/*
 * Builds one function-local static set of file paths under PELM_TEST_PKI_DIR on the first call.
 */
#include "tests/support/pki.h"

namespace test_support {

const TestPki& test_pki() {
  static const TestPki pki{
      PELM_TEST_PKI_DIR "/ca.pem",
      PELM_TEST_PKI_DIR "/other-ca.pem",
      PELM_TEST_PKI_DIR "/server.pem",
      PELM_TEST_PKI_DIR "/server.key",
  };
  return pki;
}

}  // namespace test_support
