// The build step: reading the page folder, finding scripts in pages, ordering the hashes.
#include "context/tools/pack.h"

#include "context/assets.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using context::pack::build_pack;
using context::pack::csp_sha256;
using context::pack::PageFile;
using context::pack::read_page_folder;
using context::pack::resolve_reference;
using context::pack::scan_scripts;

using Strings = std::vector<std::string>;

// The empty input and a short script must give these exact CSP sources, fixing both the SHA-256
// and the Base64 step.
TEST(AssetPack, CspHashMatchesKnownDigests) {
  EXPECT_EQ(csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

// Each row feeds scan_scripts one document and lists the src values and inline texts it must
// return, in order. The rows pin down HTML parsing rules: tag names match in any case, comments
// and raw-text elements such as title, style and textarea hide scripts, an end tag must be
// </script followed by a non-name character, the first of two src attributes wins, and a script
// left open runs to the end.
TEST(AssetPack, FindsScriptElementsAsHtmlReadsThem) {
  struct Row {
    const char* name;
    const char* html;
    Strings sources;
    Strings inline_texts;
  };
  const Row rows[] = {
      {"module and inline", R"(<script type="module" src="./a.js"></script><script>go()</script>)",
       {"./a.js"}, {"go()"}},
      {"upper case", "<SCRIPT SRC='b.js'></SCRIPT><Script>x</sCrIpT >", {"b.js"}, {"x"}},
      {"content of a src script is not inline", "<script src=c.js>ignored</script>", {"c.js"}, {}},
      {"commented out", "<!-- <script>old()</script> --><script>new()</script>", {}, {"new()"}},
      {"inside raw text", "<title><script>t</script></title><style>/* <script>s</script> */</style>"
                          "<textarea><script>u</script></textarea>", {}, {}},
      {"markup inside a script", "<script>if (a<b) document.write('<p>')</script>", {},
       {"if (a<b) document.write('<p>')"}},
      {"an end tag must end the name", "<script>a</scripts>b</script>", {}, {"a</scripts>b"}},
      {"quoted > in an attribute", R"(<meta content="a>b"><script data-x='>' src="d.js"></script>)",
       {"d.js"}, {}},
      {"a tag quoting <script> is no script", R"(<meta content="<script>x</script>">)", {}, {}},
      {"first of two src counts", R"(<script src="1.js" src="2.js"></script>)", {"1.js"}, {}},
      {"not the script element", "<scripts>no</scripts><noscripts>", {}, {}},
      {"lone less-than signs", "a < b <3 <script>c</script>", {}, {"c"}},
      {"empty and unterminated", "<script></script><script>tail", {}, {"", "tail"}},
      {"white space kept", "<script>\n  run();\n</script>", {}, {"\n  run();\n"}},
      {"end tags and doctype skipped", "<!doctype html></div><?xml x?><script>k</script>", {}, {"k"}},
  };
  for (const Row& row : rows) {
    auto found = scan_scripts(row.html);
    EXPECT_EQ(found.sources, row.sources) << row.name;
    EXPECT_EQ(found.inline_texts, row.inline_texts) << row.name;
  }
}

// References resolve against the page's folder: dot segments and percent escapes are undone, query
// and fragment dropped, surrounding white space trimmed and backslashes read as slashes; an empty
// or query-only reference names the page itself, and a scheme or a leading // gives nullopt.
TEST(AssetPack, ResolvesReferencesOfAPageToKeys) {
  struct Row {
    const char* page;
    const char* reference;
    std::optional<std::string> key;
  };
  const Row rows[] = {
      {"/index.html", "./assets/a.js", "/assets/a.js"},
      {"/index.html", "assets/a.js", "/assets/a.js"},
      {"/index.html", "/assets/a.js", "/assets/a.js"},
      {"/index.html", "../../a.js", "/a.js"},
      {"/index.html", "./x/../assets/./a.js", "/assets/a.js"},
      {"/index.html", "%2e%2E/a.js", "/a.js"},
      {"/index.html", "a.js?v=3#top", "/a.js"},
      {"/index.html", "a%20b.js", "/a b.js"},
      {"/index.html", " \n./a.js\t ", "/a.js"},
      {"/index.html", ".\\assets\\a.js", "/assets/a.js"},
      {"/index.html", "", "/index.html"},
      {"/index.html", "?q", "/index.html"},
      {"/index.html", "./assets/..", "/"},
      {"/docs/page.html", "x.js", "/docs/x.js"},
      {"/docs/page.html", "../x.js", "/x.js"},
      {"/index.html", "https://cdn.example/x.js", std::nullopt},
      {"/index.html", "HTTP://cdn.example/x.js", std::nullopt},
      {"/index.html", "//cdn.example/x.js", std::nullopt},
      {"/index.html", "data:text/javascript,1", std::nullopt},
      {"/index.html", "./a:b.js", "/a:b.js"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(resolve_reference(row.page, row.reference), row.key) << row.page << " -> '" << row.reference << "'";
  }
}

// Both spellings of z/entry.js resolve to one key and count once, the external script is skipped
// and /lib.mjs is not a .js file, so the page's order gives e then m, with a added as the
// remaining .js file.
TEST(AssetPack, OrdersScriptHashesAndRecordsInlineHashesPerPage) {
  const std::string page =
      R"(<script type="module" src="./z/entry.js"></script>)"
      R"(<script src="https://cdn.example/ext.js"></script>)"
      R"(<script src="./m.js"></script><script src="z/entry.js"></script>)"
      "<script>one()</script><script>two()</script><script>one()</script>";
  std::vector<PageFile> files{
      {"/m.js", "m"},        {"/index.html", page},   {"/a.js", "a"},
      {"/z/entry.js", "e"},  {"/about.html", "<p>"},  {"/style.css", "s"},
      {"/lib.mjs", "not a .js file"},
  };
  // build_pack returns either the pack or an error message, printed on failure.
  auto pack = build_pack(files);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->script_hashes, (Strings{csp_sha256("e"), csp_sha256("m"), csp_sha256("a")}))
      << "the page's scripts in document order, then the others in key order";
  // Inline hashes are kept per page in key order, with the repeated one() recorded once; a page
  // without inline scripts still has an entry.
  ASSERT_EQ(pack->inline_hashes.size(), 2u);
  EXPECT_EQ(pack->inline_hashes[0].first, "/about.html");
  EXPECT_TRUE(pack->inline_hashes[0].second.empty());
  EXPECT_EQ(pack->inline_hashes[1].first, "/index.html");
  EXPECT_EQ(pack->inline_hashes[1].second, (Strings{csp_sha256("one()"), csp_sha256("two()")}));

  // The streams hold the files: read back through the table itself.
  std::vector<context::AssetTable::FixtureEntry> entries;
  Strings keys;
  // Feeding the packed streams back into an AssetTable checks that each stored stream unpacks to
  // its original bytes.
  for (const auto& f : pack->files) {
    keys.push_back(f.key);
    entries.push_back({f.key, f.stored, f.unpacked_size});
  }
  // Packed files come out in key order, every file kept, scripts or not.
  EXPECT_EQ(keys, (Strings{"/a.js", "/about.html", "/index.html", "/lib.mjs", "/m.js", "/style.css",
                           "/z/entry.js"}));
  const context::AssetTable table(std::move(entries), {}, {});
  for (const auto& f : files) EXPECT_EQ(table.asset_get(f.key), f.bytes) << f.key;
}

// A page whose script is missing from the folder, and a key given twice, each fail with an error
// naming the reference or key.
TEST(AssetPack, RefusesABrokenPageAndDuplicateKeys) {
  auto missing = build_pack({{"/index.html", R"(<script type="module" src="./assets/gone.js"></script>)"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("./assets/gone.js"), std::string::npos) << missing.error();

  auto twice = build_pack({{"/a.js", "1"}, {"/a.js", "2"}});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("/a.js"), std::string::npos) << twice.error();
}

// Gives each test its own empty folder under the system temp directory and removes it afterwards.
class PageFolder : public ::testing::Test {
 public:
  void SetUp() override {
    // Process id plus a counter keeps folder names distinct across parallel test processes and
    // across tests in one process.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("pelm-assets-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& relative, const std::string& bytes) {
    // Parent folders are created first so nested paths like a/b/deep.json can be written.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << bytes;
  }
  fs::path root_;
};

// Hidden files, empty files, and a file link (read through to its target) all become keys; an
// empty folder adds none.
TEST_F(PageFolder, KeysAreSlashPathsOfEveryFile) {
  write("index.html", "<p>");
  write("a/b/deep.json", "{}");
  write(".hidden", "h");
  write("empty.txt", "");
  write("\xED\x95\x9C.txt", "korean name");
  fs::create_directories(root_ / "no-files-here");
  fs::create_symlink(root_ / "index.html", root_ / "linked.html");

  auto files = read_page_folder(root_);
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, std::string> got;
  for (auto& f : *files) got[f.key] = f.bytes;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"/.hidden", "h"},
                                                     {"/a/b/deep.json", "{}"},
                                                     {"/empty.txt", ""},
                                                     {"/index.html", "<p>"},
                                                     {"/linked.html", "<p>"},
                                                     {"/\xED\x95\x9C.txt", "korean name"}}));
}

// Each row rebuilds an empty root holding one thing that cannot become a key, and reading the
// folder must fail; a root that does not exist fails too.
TEST_F(PageFolder, RefusesWhatCannotBecomeAKey) {
  struct Row {
    const char* name;
    std::function<void(PageFolder&)> make;
  };
  const Row rows[] = {
      {"not UTF-8", [](PageFolder& f) { f.write("bad\xFF.txt", "x"); }},
      {"backslash", [](PageFolder& f) { f.write("a\\b.txt", "x"); }},
      {"control character", [](PageFolder& f) { f.write("tab\there.txt", "x"); }},
      {"linked folder", [](PageFolder& f) {
         fs::create_directories(f.root_ / "real");
         fs::create_directory_symlink(f.root_ / "real", f.root_ / "link");
       }},
      {"dangling link", [](PageFolder& f) { fs::create_symlink(f.root_ / "gone", f.root_ / "dangling"); }},
      {"named pipe", [](PageFolder& f) { ASSERT_EQ(::mkfifo((f.root_ / "pipe").c_str(), 0600), 0); }},
  };
  for (const Row& row : rows) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    row.make(*this);
    auto files = read_page_folder(root_);
    EXPECT_FALSE(files) << row.name;
  }
  EXPECT_FALSE(read_page_folder(root_ / "missing"));
}

// The path holds a space, quotes and a backslash; the .incbin line must escape the quotes and
// backslash inside its string.
TEST(AssetPack, AssemblyQuotesTheBlobPath) {
  const std::string s = context::pack::assembly_for("/tmp/a \"b\"\\c/assets.bin");
  EXPECT_NE(s.find(R"(.incbin "/tmp/a \"b\"\\c/assets.bin")"), std::string::npos) << s;
}

}  // namespace
