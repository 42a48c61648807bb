/*
 * Reads an update manifest into an UpdateManifest for one platform key, and reads the version that
 * a signature's trusted comment names. parse_update_manifest checks the fields in order and
 * returns the first failure as text. same_version treats two texts as equal when they differ only
 * by one leading 'v'.
 */
#include "trellis/plugins/update_manifest.h"

#include "base/base64.h"
#include "base/url.h"

#include <boost/json.hpp>

namespace trellis::plugins {
namespace {

namespace json = boost::json;

std::string_view without_v(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  return s;
}

// An absent or null key gives an empty optional; a value that is present but not text is an error.
base::Result<std::optional<std::string>, std::string> optional_text(const json::object& o,
                                                                    std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return base::unexpected("`" + std::string(key) + "` is not a text");
  return std::optional<std::string>(std::string(v->get_string()));
}

}  // namespace

base::Result<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                                std::string_view target) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Parse errors and any top-level value other than an object, such as an array, give the same
  // message.
  if (ec || !v.is_object()) return base::unexpected(std::string("it is not a JSON object"));
  const json::object& o = v.get_object();
  UpdateManifest m;
  const json::value* version = o.if_contains("version");
  if (!version || !version->is_string()) return base::unexpected(std::string("it has no version"));
  m.version = std::string(version->get_string());
  // The version must parse as semver, but m.version keeps the text as written, including any
  // leading 'v'.
  auto semver = parse_semver(m.version);
  if (!semver) return base::unexpected("its version `" + m.version + "` is not a semantic version");
  m.semver = *semver;
  auto notes = optional_text(o, "notes");
  if (!notes) return base::unexpected(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_text(o, "pub_date");
  if (!date) return base::unexpected(date.error());
  m.pub_date = std::move(*date);

  const json::value* platforms = o.if_contains("platforms");
  const json::object* all = platforms ? platforms->if_object() : nullptr;
  if (!all) return base::unexpected(std::string("it has no platforms"));
  const json::value* entry = all->if_contains(target);
  if (!entry || !entry->is_object()) {
    return base::unexpected("it has no package for the platform `" + std::string(target) + "`");
  }
  const json::object& p = entry->get_object();
  const json::value* url = p.if_contains("url");
  // A missing, non-text or unparsable url all lead to the same error. On success, m.url holds the
  // parser's serialised form.
  auto parsed = url && url->is_string() ? base::parse_url(url->get_string()) : std::nullopt;
  if (!parsed || parsed->scheme != "https" || parsed->hostname().empty()) {
    return base::unexpected(std::string("the package of its platform has no https URL"));
  }
  m.url = parsed->href();
  const json::value* sig = p.if_contains("signature");
  auto file = sig && sig->is_string() ? base::base64_decode(sig->get_string()) : std::nullopt;
  if (!file) return base::unexpected(std::string("the package's signature is not Base64"));
  // The signature file is only parsed here; it is not checked against any package.
  auto signature = minisign::parse_signature_file(*file);
  if (!signature) return base::unexpected("the package's signature: " + signature.error());
  m.signature = std::move(*signature);
  // The whole parsed document is kept, so fields this parser does not read stay available.
  m.raw = std::move(v);
  return m;
}

base::Result<std::string, std::string> signed_version(const minisign::Signature& signature) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::string_view rest = signature.trusted_comment;
  // Fields are split at each blank or tab, and empty fields from doubled separators never match.
  // Example: "timestamp:1 file:a version:1.2.0" gives "1.2.0". Repeated version fields with the
  // same value are accepted; different values are refused.
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    if (field.starts_with(kField)) {
      std::string value(field.substr(kField.size()));
      if (found && *found != value) {
        return base::unexpected(std::string("the signature names two versions"));
      }
      found = std::move(value);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A field that is just "version:" names no version.
  if (!found || found->empty()) {
    return base::unexpected(std::string("the signature does not name the version it was made for"));
  }
  return *found;
}

bool same_version(std::string_view a, std::string_view b) { return without_v(a) == without_v(b); }

}  // namespace trellis::plugins
