// The embedded table against the page folder itself, and tables built from fixtures.
#include "context/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using context::AssetError;
using context::AssetTable;
using context::ScriptHash;

// Reads the whole file in binary mode so the bytes compare exactly with what the table unpacks.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The page folder as the test sees it, walked without the build tool's code.
std::map<std::string, std::string> page_folder_files() {
  std::map<std::string, std::string> files;
  const fs::path root = PELM_TEST_PAGE_FOLDER;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Keys are "/" plus the generic relative path, so root/assets/app.js becomes "/assets/app.js";
    // the map keeps them sorted, the order the round-trip test expects from the table.
    files["/" + entry.path().lexically_relative(root).generic_string()] = read_bytes(entry.path());
  }
  return files;
}

// SHA-256 and Base64 straight from OpenSSL, independent of the project's encoders.
std::string openssl_script_hash(const std::string& bytes) {
  // EVP_Digest sets length to the digest size, 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // EVP_EncodeBlock writes four characters per three input bytes plus a terminating NUL, so this
  // fits any digest OpenSSL can produce.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, int(length));
  // The CSP source form: quoted, with the "sha256-" prefix, then the Base64 digest.
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), std::size_t(n)) + "'";
}

std::string brotli(const std::string& bytes) {
  // Starts at the encoder's worst-case bound plus slack; size goes in as capacity and comes back
  // as the bytes written, which resize then keeps.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  // Quality 5 with the default window; a failed compression marks the test failed but still
  // returns the buffer.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::vector<std::string> texts(const std::vector<ScriptHash>& hashes) {
  std::vector<std::string> out;
  for (const auto& h : hashes) out.push_back(h.text);
  return out;
}

// Each table entry must exist in the folder with the same unpacked size and bytes, and the list of
// keys must equal the folder's sorted keys, so nothing is missing or extra.
TEST(EmbeddedAssets, EveryFileOfThePageFolderRoundTrips) {
  const auto files = page_folder_files();
  ASSERT_FALSE(files.empty());
  const AssetTable table = AssetTable::embedded();

  std::vector<std::string> keys;
  for (const auto& entry : table.asset_iter()) {
    keys.emplace_back(entry.key);
    auto file = files.find(std::string(entry.key));
    ASSERT_NE(file, files.end()) << entry.key << " is not in the page folder";
    EXPECT_EQ(entry.unpacked_size, file->second.size()) << entry.key;
    AssetError error{};
    auto bytes = table.asset_get(entry.key, &error);
    ASSERT_TRUE(bytes) << entry.key;
    EXPECT_TRUE(*bytes == file->second) << entry.key << " differs from its file";
  }
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) expected.push_back(key);
  EXPECT_EQ(keys, expected) << "the table holds exactly the folder's files, in key order";
}

// The expected list is the entry module's hash first, then every other .js file in key order; the
// table's list for the page must equal it.
TEST(EmbeddedAssets, ScriptHashesAreTheDigestsOfTheScriptsEntryModuleFirst) {
  const auto files = page_folder_files();
  const std::string page = files.at("/index.html");
  std::smatch module;
  ASSERT_TRUE(std::regex_search(page, module,
                                std::regex(R"re(<script type="module"[^>]* src="\./([^"]+)")re")));
  // The regex captured the src without its "./", so "./assets/main.js" gives "/assets/main.js".
  const std::string entry = "/" + module[1].str();
  ASSERT_TRUE(files.count(entry)) << entry;

  std::vector<std::string> expected{openssl_script_hash(files.at(entry))};
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js") && key != entry) expected.push_back(openssl_script_hash(bytes));
  }
  ASSERT_GE(expected.size(), 2u) << "the page has its module script and a preloaded one";

  const AssetTable table = AssetTable::embedded();
  const auto hashes = table.asset_csp_hashes("/index.html");
  EXPECT_EQ(texts(hashes), expected);
  for (const auto& hash : hashes) {
    // The opening quote and "sha256-" make 8 characters, the Base64 of a 32-byte digest 44 more,
    // and the closing quote 1: 53.
    EXPECT_EQ(hash.text.size(), 53u) << hash.text;
    EXPECT_EQ(hash.kind, ScriptHash::Kind::Script) << hash.text;
  }
  // The page has no inline script, so every key gives the same list.
  for (std::string_view key : {"/assets/console.css", "/brand/favicon-32.png", "/no-such-page", ""}) {
    // Even an empty or unknown key gets the full list.
    EXPECT_EQ(table.asset_csp_hashes(key), hashes) << key;
  }
}

TEST(EmbeddedAssets, KeysMatchOnlyByteForByte) {
  const AssetTable table = AssetTable::embedded();
  ASSERT_TRUE(table.asset_get("/index.html"));
  // The last miss is "/index.html" followed by a NUL byte, 12 characters, which must not match as
  // a shorter C string would.
  const std::string_view misses[] = {"/INDEX.HTML",  "/Index.html",     "index.html",
                                     "/index.htm",   "/index.html ",    "/index.html?v=3",
                                     "/index.html/", "//index.html",    "/assets",
                                     "/assets/",     "/",               "",
                                     std::string_view("/index.html\0", 12)};
  for (std::string_view key : misses) {
    // error starts as Corrupt so the check proves the lookup writes NotFound on a miss.
    AssetError error = AssetError::Corrupt;
    EXPECT_FALSE(table.asset_get(key, &error)) << "'" << key << "'";
    EXPECT_EQ(error, AssetError::NotFound) << "'" << key << "'";
  }
}

// The page that the window loads: the shape the window and its policy rely on.
TEST(EmbeddedAssets, ThePageIsTheConsoleShapedShell) {
  const auto page = *AssetTable::embedded().asset_get("/index.html");
  for (const char* part : {
           R"(<html lang="ko">)",
           R"(<meta charset="UTF-8" />)",
           R"(<meta name="viewport" content="width=device-width, initial-scale=1.0" />)",
           R"(<meta name="color-scheme" content="dark light" />)",
           R"(<meta name="theme-color" content="#19110e" />)",
           R"(<link rel="icon" type="image/png" href="./brand/favicon-32.png" />)",
           R"(<title>Zentrova Pelm</title>)",
           R"(<div id="root"></div>)",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Groups: tag name, the attributes before the reference attribute, its name, and the target;
  // crossorigin is counted only when it comes before src or href in the tag.
  const std::regex reference(R"re(<(script|link)([^>]*) (src|href)="([^"]+)")re");
  int crossorigin = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), reference), end; it != end; ++it) {
    const std::string target = (*it)[4];
    EXPECT_TRUE(target.starts_with("./")) << target << " is not relative";
    // Dropping the leading "." turns "./brand/x.png" into the table key "/brand/x.png".
    EXPECT_TRUE(AssetTable::embedded().asset_get(target.substr(1))) << target << " is not in the table";
    if ((*it)[2].str().find("crossorigin") != std::string::npos) ++crossorigin;
  }
  EXPECT_EQ(crossorigin, 3) << "the module script, the preload and the style sheet";
  EXPECT_NE(page.find(R"(rel="modulepreload")"), std::string::npos);
  EXPECT_NE(page.find(R"(rel="stylesheet")"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script";

  const auto icon = *AssetTable::embedded().asset_get("/brand/favicon-32.png");
  ASSERT_GE(icon.size(), 24u);
  // The first eight bytes are the PNG signature; bytes 16 to 23 are the width and height in the
  // IHDR chunk, each big-endian 32.
  EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8)) << "32 by 32";
}

// Every damaged stream must fail with Corrupt rather than return partial bytes: no stream, an
// empty one, a truncated one, trailing data, two concatenated streams, or a valid stream whose
// output length differs from the recorded one by one in either direction.
TEST(FixtureAssets, ACorruptStreamIsAnErrorNotGarbage) {
  const std::string file(5000, 'x');
  const std::string good = brotli(file);
  const std::string two_files = brotli("ab") + brotli("cd");
  struct Row {
    const char* name;
    std::string stored;
    std::optional<std::uint64_t> unpacked;
  };
  const Row rows[] = {
      {"not Brotli at all", "this is not a Brotli stream", std::nullopt},
      {"nothing stored", "", 0},
      {"cut short", good.substr(0, good.size() / 2), file.size()},
      {"cut by one byte", good.substr(0, good.size() - 1), file.size()},
      {"a byte after the stream", good + "!", file.size()},
      {"two streams", two_files, std::nullopt},
      {"shorter than recorded", good, file.size() + 1},
      {"longer than recorded", good, file.size() - 1},
  };
  // A good entry sits beside the bad ones to show a failure touches only its own key.
  std::vector<AssetTable::FixtureEntry> entries{{"/good.txt", good, file.size()}};
  for (const Row& row : rows) entries.push_back({std::string("/") + row.name, row.stored, row.unpacked});
  // The table takes the entries, the script hashes and the per-page hashes; the last two stay
  // empty here.
  const AssetTable table(std::move(entries), {}, {});

  for (const Row& row : rows) {
    // error starts as NotFound so only a Corrupt written by the lookup passes.
    AssetError error = AssetError::NotFound;
    auto bytes = table.asset_get(std::string("/") + row.name, &error);
    EXPECT_FALSE(bytes) << row.name << ": gave " << (bytes ? bytes->size() : 0) << " bytes";
    EXPECT_EQ(error, AssetError::Corrupt) << row.name;
  }
  EXPECT_EQ(table.asset_get("/good.txt"), file) << "a corrupt neighbour changes nothing";
}

TEST(FixtureAssets, UnstatedLengthsGrowTheBufferAndEmptyFilesWork) {
  std::string big;
  // Numbered lines are added until the text reaches 1 << 20, that is 1,048,576 bytes.
  for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i) + " of many\n";
  const std::string stored = brotli(big);
  // A stored size under an eighth of the text keeps the fixture compressible enough that the
  // unpacked output far exceeds its stored size.
  ASSERT_LT(stored.size() * 8, big.size()) << "output must outgrow the first guess several times";
  // With no recorded length, the lookup must grow its buffer to the full text; an empty file works
  // with a recorded 0 and with none.
  const AssetTable table({{"/big.txt", stored, std::nullopt},
                          {"/empty", brotli(""), 0},
                          {"/empty-unstated", brotli(""), std::nullopt}},
                         {}, {});
  EXPECT_TRUE(table.asset_get("/big.txt") == big);
  EXPECT_EQ(table.asset_get("/empty"), "");
  EXPECT_EQ(table.asset_get("/empty-unstated"), "");
}

// Page hashes are appended after the shared ones only for the exact key; a key differing in case,
// or an unknown page, gets the shared list alone.
TEST(FixtureAssets, CspHashesAddTheInlineHashesOfThatPageOnly) {
  const ScriptHash a{ScriptHash::Kind::Script, "'sha256-a'"};
  const ScriptHash b{ScriptHash::Kind::Script, "'sha256-b'"};
  const ScriptHash inline_x{ScriptHash::Kind::Script, "'sha256-x'"};
  const AssetTable table({}, {a, b}, {{"/other.html", {}}, {"/page.html", {inline_x}}});
  EXPECT_EQ(table.asset_csp_hashes("/page.html"), (std::vector<ScriptHash>{a, b, inline_x}));
  EXPECT_EQ(table.asset_csp_hashes("/other.html"), (std::vector<ScriptHash>{a, b}));
  EXPECT_EQ(table.asset_csp_hashes("/PAGE.html"), (std::vector<ScriptHash>{a, b}));
  EXPECT_EQ(table.asset_csp_hashes("/missing.html"), (std::vector<ScriptHash>{a, b}));
}

TEST(FixtureAssets, ACopyOutlivesItsOriginalAndReadsRunInParallel) {
  std::string text(300000, '\0');
  // Byte values cycle through 0 to 250 and include NULs, so the text survives only a binary-exact
  // round trip.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = char(i * 7 % 251);
  std::optional<AssetTable> original;
  original.emplace(std::vector<AssetTable::FixtureEntry>{{"/b", brotli(text), text.size()},
                                                         {"/a", brotli("short"), 5}},
                   std::vector<ScriptHash>{}, std::vector<AssetTable::PageHashes>{});
  const AssetTable copy = *original;
  // The copy must still read after the original is destroyed.
  original.reset();

  ASSERT_EQ(copy.asset_iter().size(), 2u);
  // The entries were given as /b then /a, so index 0 being /a shows the table sorts them.
  EXPECT_EQ(copy.asset_iter()[0].key, "/a") << "entries come in key order";
  std::vector<std::thread> readers;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      // Each thread writes only its own slot of good; 8 threads each counting 20 successful double
      // reads gives all 20s.
      for (int i = 0; i < 20; ++i) good[t] += copy.asset_get("/b") == text && copy.asset_get("/a") == "short";
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(good, std::vector<int>(8, 20));
}

}  // namespace
