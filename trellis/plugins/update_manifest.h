// Private to the updater: the update manifest and the version a package's signature names.
//
// The manifest is a JSON object: "version" (a semantic version, optionally with a leading "v"),
// "notes" and "pub_date" (optional texts), and "platforms", an object from a platform key such as
// "windows-x86_64" to {"url": <https URL of the package>, "signature": <Base64 of the package's
// minisign signature file>}.
//
// A signature names the version it was made for in its trusted comment, as one field
// "version:<version>" among the comment's tab- or blank-separated fields (minisign -t
// "timestamp:1717000000 file:pelm-setup.exe version:1.17.0").
#pragma once

#include "base/result.h"
#include "trellis/plugins/minisign.h"
#include "trellis/plugins/semver.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace trellis::plugins {

struct UpdateManifest {
  std::string version;  // as the manifest writes it
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;  // of the package for the platform asked for
  minisign::Signature signature;
  boost::json::value raw;
};

base::Result<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                                std::string_view target);

// The version the trusted comment names, or why it names none.
base::Result<std::string, std::string> signed_version(const minisign::Signature& signature);

// Whether two version texts name the same version: equal but for one leading "v".
bool same_version(std::string_view a, std::string_view b);

}  // namespace trellis::plugins
