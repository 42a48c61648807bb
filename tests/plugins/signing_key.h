// A minisign key pair made for one test by the minisign program itself (never the deployment's
// key), and signatures made with it.
#pragma once

#include "child_process.h"
#include "plugin_test_util.h"

#include "base/base64.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <string>

namespace plugins_test {

class SigningKey {
 public:
  SigningKey() {
    ChildProcess made({"/usr/bin/minisign", "-G", "-W", "-f", "-p", pub().string(), "-s",
                       sec().string()});
    ok_ = made.wait(kLongWait) == 0;
  }
  bool ok() const { return ok_; }
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  // The updater's "pubkey" setting: Base64 of the public-key file.
  std::string pubkey_setting() const { return base::base64_encode(test_support::read_file(pub())); }

  // The signature file of `file`, prehashed unless `legacy`; empty when minisign failed.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    auto sig = dir_.path() / (file.filename().string() + ".minisig");
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-W", "-s", sec().string(),
                                     "-m", file.string(), "-x", sig.string(), "-t",
                                     trusted_comment};
    if (legacy) argv.push_back("-l");
    ChildProcess signer(argv);
    if (signer.wait(kLongWait) != 0) return {};
    return test_support::read_file(sig);
  }

 private:
  test_support::TempDir dir_;
  bool ok_ = false;
};

}  // namespace plugins_test
