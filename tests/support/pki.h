// The test certificates, made once per build: a test CA, a server certificate it signs for
// "localhost", "zentrova.art", "pelm.zentrova.art" and 127.0.0.1 (EC P-256), and a second CA
// that signs nothing, for chains that must fail.
#pragma once

#include <string>

namespace test_support {

struct TestPki {
  std::string ca_cert;        // PEM file of the test CA
  std::string other_ca_cert;  // PEM file of a CA that did not sign the server certificate
  std::string server_cert;    // PEM file of the server certificate
  std::string server_key;     // PEM file of its private key
};

const TestPki& test_pki();

}  // namespace test_support
