// The opener on the headless host with a recording desktop: the scope of open_url, what reaches
// the system's handler, and revealing a file (absolute, existing, file manager first, else its
// folder).
#include "plugin_test_util.h"

#include "tests/support/temp_dir.h"
#include "trellis/plugins/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
using trellis::plugins::OpenStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The grant's scope of open_url in the product.
trellis::CommandScope product_scope() {
  return {{json::value{{"url", "https://*"}}, json::value{{"url", "http://*"}},
           json::value{{"url", "mailto:*"}}},
          {}};
}

// Records what the opener asks of the desktop; each part may be made to fail.
struct Desktop {
  std::mutex mutex;
  std::vector<std::string> launched, shown;
  bool launch_fails = false, show_fails = false;

  // Each callback records the URI before it checks its failure flag, so a failed attempt still
  // shows up in launched or shown.
  trellis::plugins::OpenerSettings settings() {
    trellis::plugins::OpenerSettings s;
    s.launch_uri = [this](const std::string& uri) -> OpenStatus {
      std::lock_guard lock(mutex);
      launched.push_back(uri);
      // The message returned here is expected to reach the command's error text unchanged.
      if (launch_fails) return base::unexpected(std::string("no handler"));
      return {};
    };
    s.show_item = [this](const std::string& uri) -> OpenStatus {
      std::lock_guard lock(mutex);
      shown.push_back(uri);
      if (show_fails) return base::unexpected(std::string("no file manager"));
      return {};
    };
    return s;
  }
};

// open_url is granted under scope id 7, and the other two commands are granted without one.
// Erasing id 7 first means config(std::nullopt) leaves open_url with no scope entry at all.
trellis::Config config(std::optional<trellis::CommandScope> scope = product_scope()) {
  auto c = granting({"plugin:opener|reveal_item_in_dir", "plugin:opener|open_path"});
  c.grant.granted["plugin:opener|open_url"] = {trellis_test::for_window("main", 7)};
  c.grant.command_scopes.erase(7);
  if (scope) c.grant.command_scopes[7] = *scope;
  return c;
}

TEST(Opener, OpensOnlyWhatTheScopeAllows) {
  struct Row {
    const char* url;
    const char* opened;  // nullptr: refused
  };
  const Row rows[] = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {"http://example.com", "http://example.com/"},
      {"HTTPS://Example.COM/x", "https://example.com/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"tel:+82-2-1234-5678", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://example.com/", nullptr},
      {"zentrova-pelm://notification", nullptr},
      {"/relative/path", nullptr},
      {"", nullptr},
  };
  Desktop desktop;
  Fixture f;
  f.builder.plugin(trellis::plugins::make_opener(desktop.settings()));
  trellis::App app = f.build(config());
  f.run(app, [&](HeadlessHost& h) {
    for (const auto& row : rows) {
      // launched is cleared for each row so its expectation sees only that row's launch.
      desktop.launched.clear();
      Answer a = call(h, "plugin:opener|open_url", {{"url", row.url}});
      if (row.opened) {
        EXPECT_TRUE(a.ok) << row.url << ": " << a.error();
        EXPECT_THAT(desktop.launched, ElementsAre(row.opened)) << row.url;
      } else {
        EXPECT_FALSE(a.ok) << row.url;
        EXPECT_THAT(a.error(), HasSubstr("opener:")) << row.url;
        EXPECT_THAT(desktop.launched, IsEmpty()) << row.url;
      }
    }
    // The page does not choose the program.
    Answer with = call(h, "plugin:opener|open_url", {{"url", "https://a.example/"}, {"with", "sh"}});
    EXPECT_THAT(with.error(), HasSubstr("named program"));
    // A missing url fails at argument parsing, before the scope is consulted.
    EXPECT_THAT(call(h, "plugin:opener|open_url").error(), HasSubstr("invalid args `url`"));
    // The desktop's own failure message is passed through in the error.
    desktop.launch_fails = true;
    EXPECT_THAT(call(h, "plugin:opener|open_url", {{"url", "https://a.example/"}}).error(),
                HasSubstr("no handler"));
    h.request_exit(0);
  });
}

// Tests scope_allows directly: a deny entry wins over an allow entry, a null scope allows nothing,
// and a pattern must match the whole value, not just a prefix of it.
TEST(Opener, ScopeTest) {
  auto scope = product_scope();
  scope.deny.push_back(json::value{{"url", "https://blocked.example/*"}});
  struct Row {
    const char* name;
    const trellis::CommandScope* scope;
    const char* url;
    bool allowed;
  };
  // The deny list holds a bare string instead of an object with "url". Such an entry is not
  // skipped; it makes the scope refuse every value.
  trellis::CommandScope bad_deny{{json::value{{"url", "*"}}}, {json::value("https://*")}};
  trellis::CommandScope exact{{json::value{{"url", "https://a.example/"}}}, {}};
  const Row rows[] = {
      {"allowed", &scope, "https://a.example/", true},
      {"denied wins", &scope, "https://blocked.example/x", false},
      {"no scope", nullptr, "https://a.example/", false},
      {"a deny entry that is not understood refuses all", &bad_deny, "https://a.example/", false},
      {"whole-string match", &exact, "https://a.example/x", false},
      {"exact match", &exact, "https://a.example/", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trellis::plugins::scope_allows(row.scope, "url", row.url), row.allowed) << row.name;
  }
  // Entries that all name "url" allow nothing when asked about the key "path".
  EXPECT_FALSE(trellis::plugins::scope_allows(&scope, "path", "https://a.example/"))
      << "entries of another key allow nothing";
}

TEST(Opener, RefusesEveryUrlWithoutAScope) {
  Desktop desktop;
  Fixture f;
  f.builder.plugin(trellis::plugins::make_opener(desktop.settings()));
  trellis::App app = f.build(config(std::nullopt));
  f.run(app, [&](HeadlessHost& h) {
    EXPECT_THAT(call(h, "plugin:opener|open_url", {{"url", "https://a.example/"}}).error(),
                HasSubstr("not allowed by the scope"));
    EXPECT_THAT(desktop.launched, IsEmpty());
    h.request_exit(0);
  });
}

TEST(Opener, RevealsAnExistingFileInTheFileManagerElseItsFolder) {
  test_support::TempDir dir;
  fs::path file = dir.path() / "a b#1.txt";
  test_support::write_file(file, "x");
  // The file URI percent-encodes the space and "#" of the name as %20 and %23. The folder URI is
  // the directory path with no trailing slash.
  const std::string file_uri = "file://" + dir.path().string() + "/a%20b%231.txt";
  const std::string folder_uri = "file://" + dir.path().string();

  Desktop desktop;
  // The Opener is used directly here, with no host or grant involved.
  trellis::plugins::Opener opener(desktop.settings());
  EXPECT_TRUE(opener.reveal(file).ok());
  // An existing file goes to show_item only; launch_uri is not called.
  EXPECT_THAT(desktop.shown, ElementsAre(file_uri));
  EXPECT_THAT(desktop.launched, IsEmpty());

  // Relative to the working directory, and with "." and ".." in it.
  desktop.shown.clear();
  // A relative path with "." and ".." in it resolves to the same absolute file URI.
  fs::path relative = fs::relative(dir.path(), fs::current_path()) / "." / ".." /
                      dir.path().filename() / "a b#1.txt";
  EXPECT_TRUE(opener.reveal(relative).ok()) << relative;
  EXPECT_THAT(desktop.shown, ElementsAre(file_uri));

  desktop.shown.clear();
  desktop.show_fails = true;
  // When the file manager fails, reveal falls back to launching the folder and still reports
  // success.
  EXPECT_TRUE(opener.reveal(file).ok());
  EXPECT_THAT(desktop.launched, ElementsAre(folder_uri));

  desktop.launch_fails = true;
  // When both the file manager and the launch fail, the error carries both messages.
  auto failed = opener.reveal(file);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr("no file manager"));
  EXPECT_THAT(failed.error(), HasSubstr("no handler"));

  desktop.shown.clear();
  desktop.launched.clear();
  // A missing file and an empty path are refused before the desktop is asked, so nothing is
  // recorded.
  auto missing = opener.reveal(dir.path() / "gone.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("does not exist"));
  EXPECT_FALSE(opener.reveal("").ok());
  EXPECT_THAT(desktop.shown, IsEmpty());
  EXPECT_THAT(desktop.launched, IsEmpty());
}

TEST(Opener, RevealAndOpenPathCommands) {
  test_support::TempDir dir;
  fs::path file = dir.path() / "report.pdf";
  test_support::write_file(file, "%PDF");
  Desktop desktop;
  Fixture f;
  f.builder.plugin(trellis::plugins::make_opener(desktop.settings()));
  auto c = config();
  c.grant.granted["plugin:opener|open_path"] = {trellis_test::for_window("main", 8)};
  c.grant.command_scopes[8] = {{json::value{{"path", dir.path().string() + "/*"}}}, {}};
  trellis::App app = f.build(std::move(c));
  f.run(app, [&](HeadlessHost& h) {
    // Native code reaches the same operation through the managed state.
    ASSERT_TRUE(app.try_state<trellis::plugins::Opener>());

    Answer shown = call(h, "plugin:opener|reveal_item_in_dir", {{"path", file.string()}});
    EXPECT_TRUE(shown.ok) << shown.error();
    // Exactly one show request is made for the revealed file.
    EXPECT_EQ(desktop.shown.size(), 1u);
    EXPECT_THAT(call(h, "plugin:opener|reveal_item_in_dir", {{"path", (dir.path() / "x").string()}})
                    .error(),
                HasSubstr("does not exist"));

    Answer opened = call(h, "plugin:opener|open_path", {{"path", file.string()}});
    EXPECT_TRUE(opened.ok) << opened.error();
    // open_path launches the file URI of the absolute path. This name has no characters that need
    // encoding.
    EXPECT_THAT(desktop.launched, ElementsAre("file://" + file.string()));
    // ".." cannot climb out of the scope.
    std::string escape = dir.path().string() + "/../" + dir.path().filename().string() + "x";
    EXPECT_THAT(call(h, "plugin:opener|open_path", {{"path", escape}}).error(),
                HasSubstr("not allowed by the scope"));
    // A relative path is refused as not absolute, whereas reveal() resolves a relative path
    // against the working directory.
    EXPECT_THAT(call(h, "plugin:opener|open_path", {{"path", "report.pdf"}}).error(),
                HasSubstr("not an absolute path"));
    h.request_exit(0);
  });
}

}  // namespace
}  // namespace plugins_test
