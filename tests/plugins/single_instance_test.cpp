// The single-instance guard in one process, on real sockets and lock files in private temporary
// folders: claim and hand-over, what a crashed instance leaves behind, an instance that does not
// answer, malformed hand-overs, the folders it accepts, and the plugin on the headless host.
#include "plugin_test_util.h"

#include "tests/support/temp_dir.h"
#include "trellis/plugins/instance_claim.h"
#include "trellis/plugins/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace plugins_test {
namespace {

namespace fs = std::filesystem;
namespace instance = trellis::plugins::instance;
using namespace std::chrono_literals;
using trellis::SecondLaunch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Hand-overs as the running instance receives them, on its own thread.
struct Inbox {
  // Guards launches, because the sink runs on the instance's own thread while the test reads from
  // its thread.
  std::mutex mutex;
  std::condition_variable changed;
  // Hand-overs in arrival order; tests index into it only after wait_for has seen at least that
  // many entries.
  std::vector<SecondLaunch> launches;

  // The callback handed to instance::claim captures this, so the Inbox has to outlive the claim;
  // declaring it before the claim does that, since locals are destroyed in reverse order.
  instance::OnLaunch sink() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
      // Notifying after the push, still under the lock, lets a waiting predicate see the new size
      // at once.
      changed.notify_all();
    };
  }
  // Blocks until at least n hand-overs have arrived or kLongWait passes, and is true only in the
  // first case; counting with >= lets a test wait for the third launch after having checked the
  // first.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLongWait, [&] { return launches.size() >= n; });
  }
};

// Plugin settings for a runtime folder, with the program path "/opt/app" as the only argument and
// "/" as working directory unless a test passes others.
trellis::plugins::SingleInstanceSettings guard(const fs::path& dir,
                                               std::vector<std::string> args = {"/opt/app"},
                                               std::string cwd = "/") {
  trellis::plugins::SingleInstanceSettings s;
  s.runtime_dir = dir;
  s.args = std::move(args);
  s.cwd = std::move(cwd);
  s.handover_timeout = kLongWait;
  return s;
}

// A hand-over that should succeed may take as long as a busy machine needs.
instance::Options options(const fs::path& dir, std::string id = "art.test.instance") {
  // Fields in order: identifier, folder, timeout; AnInstanceThatDoesNotAnswerIsAnError shortens
  // the timeout afterwards.
  return {std::move(id), dir, kLongWait};
}

// True only when claim succeeded and this process became the instance, holding a Claim; an error
// or a hand-over gives false.
bool claimed(const base::Result<instance::Outcome, std::string>& r) {
  return r.ok() && std::holds_alternative<std::unique_ptr<instance::Claim>>(*r);
}

// True only when claim succeeded by passing the launch to a running instance.
bool handed_over(const base::Result<instance::Outcome, std::string>& r) {
  return r.ok() && std::holds_alternative<instance::HandedOver>(*r);
}

// Connects to the instance socket and sends raw bytes; true when the instance acknowledged.
bool send_raw(const fs::path& socket_path, const std::string& bytes) {
  // The message goes out without the library, so malformed bytes reach the instance exactly as
  // given.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf copies the path with a terminating NUL and cuts anything beyond sun_path instead of
  // writing past it.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
  bool ack = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    (void)!::write(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    // Half-closing the write side marks the message complete; the receive timeout is kLongWait
    // truncated to whole seconds, so a message the instance drops without answering ends the read
    // instead of hanging the test.
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kLongWait).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c = 0;
    // Any single byte counts as the acknowledgement; end of stream, a timeout or an error gives
    // false.
    ack = ::read(fd, &c, 1) == 1;
  }
  ::close(fd);
  return ack;
}

TEST(InstanceClaim, ALaterLaunchHandsOverItsArgumentsAndWorkingDirectory) {
  test_support::TempDir dir;
  Inbox inbox;
  // The first claim in an empty folder becomes the instance; later hand-overs reach inbox on the
  // instance's thread.
  auto first = instance::claim(options(dir.path()), {{"/opt/app"}, "/"}, inbox.sink());
  ASSERT_TRUE(claimed(first)) << (first ? "handed over" : first.error());

  // A URL with ? and &, an empty argument and non-ASCII text, plus a non-ASCII working directory:
  // each must arrive byte for byte, the empty one included.
  const SecondLaunch later{{"/opt/app", "x-trellis://n?a=1&b=2", "", "한글 인자", "--autostart"},
                           "/home/u/작업"};
  // The callback of a claim that hands over must never run.
  auto second = instance::claim(options(dir.path()), later, [](SecondLaunch) {
    ADD_FAILURE() << "a launch that hands over takes nothing";
  });
  ASSERT_TRUE(handed_over(second)) << (second ? "claimed" : second.error());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.launches[0].args, later.args);
  EXPECT_EQ(inbox.launches[0].cwd, later.cwd);

  // No arguments beyond the program, and none at all.
  EXPECT_TRUE(handed_over(instance::claim(options(dir.path()), {{"/opt/app"}, "/tmp"}, {})));
  // Even an empty argument list and an empty working directory hand over; inbox then holds later,
  // the "/tmp" launch and this one, in that order.
  EXPECT_TRUE(handed_over(instance::claim(options(dir.path()), {{}, ""}, {})));
  ASSERT_TRUE(inbox.wait_for(3));
  EXPECT_THAT(inbox.launches[1].args, ElementsAre("/opt/app"));
  EXPECT_TRUE(inbox.launches[2].args.empty());

  // Another identifier is another instance.
  auto other = instance::claim(options(dir.path(), "art.test.other"), {{"x"}, "/"}, {});
  // Another identifier gives other socket and lock names, so this claim succeeds while first still
  // holds its own.
  EXPECT_TRUE(claimed(other));

  // Once released, the name is free again and no socket is left behind.
  auto names = instance::names_for(options(dir.path()));
  ASSERT_TRUE(names.ok());
  // Destroying the Claim held in first releases the instance; the test expects that to remove the
  // socket file.
  std::get<std::unique_ptr<instance::Claim>>(*first).reset();
  EXPECT_FALSE(fs::exists(names->socket));
  EXPECT_TRUE(claimed(instance::claim(options(dir.path()), {{"x"}, "/"}, {})));
}

TEST(InstanceClaim, WhatACrashedInstanceLeftDoesNotBlockTheNextStart) {
  test_support::TempDir dir;
  auto names = instance::names_for(options(dir.path()));
  ASSERT_TRUE(names.ok()) << names.error();
  // A socket file that nobody serves any more, and its unlocked lock file.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding creates the socket file and closing at once leaves it with no listener, as a killed
  // instance would.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", names->socket.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
  // The lock file exists but nobody holds a flock on it.
  test_support::write_file(names->lock, "");
  ASSERT_TRUE(fs::exists(names->socket));

  Inbox inbox;
  auto next = instance::claim(options(dir.path()), {{"app"}, "/"}, inbox.sink());
  // claim has to notice that the leftover socket refuses connections and the lock is free, then
  // take the name over rather than hand over to nobody.
  ASSERT_TRUE(claimed(next)) << (next ? "handed over to nobody" : next.error());
  EXPECT_TRUE(handed_over(instance::claim(options(dir.path()), {{"app", "2"}, "/"}, {})));
  ASSERT_TRUE(inbox.wait_for(1));
  // The new instance really serves: a later launch reaches its inbox.
  EXPECT_THAT(inbox.launches[0].args, ElementsAre("app", "2"));
}

TEST(InstanceClaim, AnInstanceThatDoesNotAnswerIsAnError) {
  test_support::TempDir dir;
  auto o = options(dir.path());
  // A short limit, so this expected failure waits 300 ms instead of kLongWait.
  o.timeout = 300ms;
  auto names = instance::names_for(o);
  ASSERT_TRUE(names.ok());
  // Somebody holds the lock but serves no socket.
  int lock = ::open(names->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // An exclusive flock makes claim see a live owner, yet no socket exists to connect to.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = instance::claim(o, {{"app"}, "/"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("does not answer"));
  // claim retries for the whole timeout, as an owner may still be starting, before it reports the
  // error, so at least 300 ms pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, o.timeout) << "it waited for a starting one";
  ::close(lock);
}

TEST(InstanceClaim, IgnoresMalformedHandOversAndKeepsServing) {
  test_support::TempDir dir;
  Inbox inbox;
  auto first = instance::claim(options(dir.path()), {{"app"}, "/"}, inbox.sink());
  ASSERT_TRUE(claimed(first));
  auto names = instance::names_for(options(dir.path()));
  ASSERT_TRUE(names.ok());

  // The encoded launch starts with an eight-byte head; WireForm decodes the body after it.
  std::string good = instance::encode_launch({{"app", "x"}, "/"});
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Keeps the first four bytes of good and puts four given bytes where the rest of the head would
  // be, with no body; the row names it a body beyond the limit.
  std::string huge = good.substr(0, 4) + std::string("\xff\xff\xff\x7f", 4);
  std::string wrong_magic = good;
  // Flipping the lowest bit of the first byte makes the magic no longer match.
  wrong_magic[0] ^= 1;
  // Empty, one byte short, wrong magic, an oversized body and a bare head: each must be refused
  // without an acknowledgement.
  const Row rows[] = {
      {"nothing", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"wrong magic", wrong_magic},
      {"a body beyond the limit", huge},
      {"the head only", good.substr(0, 8)},
  };
  for (const auto& row : rows) {
    // A fresh connection per row; none may be acknowledged or delivered.
    EXPECT_FALSE(send_raw(names->socket, row.bytes)) << row.name;
  }
  // The good message after all of them still gets through, showing the instance kept serving.
  EXPECT_TRUE(send_raw(names->socket, good));
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one launch: no malformed row reached the sink.
  EXPECT_EQ(inbox.launches.size(), 1u);
  EXPECT_THAT(inbox.launches[0].args, ElementsAre("app", "x"));
}

TEST(InstanceClaim, WireForm) {
  // No arguments, one, three empty ones, and an argument holding a NUL next to one of 100000 bytes
  // with a non-ASCII folder, to show lengths, not terminators, delimit each string.
  const SecondLaunch rows[] = {
      {{}, ""},
      {{"a"}, ""},
      {{"", "", ""}, "/"},
      {{std::string("nul\0inside", 10), std::string(100000, 'x')}, "/tmp/\xED\x95\x9C"},
  };
  for (const auto& launch : rows) {
    std::string wire = instance::encode_launch(launch);
    // substr(8) skips the head, since decode_launch_body reads only the body.
    auto back = instance::decode_launch_body(std::string_view(wire).substr(8));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->args, launch.args);
    EXPECT_EQ(back->cwd, launch.cwd);
    std::string_view body = std::string_view(wire).substr(8);
    // The body has to be consumed exactly: one byte short fails, and so does one byte too many.
    EXPECT_FALSE(instance::decode_launch_body(body.substr(0, body.size() - 1)));
    EXPECT_FALSE(instance::decode_launch_body(std::string(body) + "x")) << "trailing bytes";
  }
  // A body of just these four bytes is refused; the message calls it a count of arguments beyond
  // the limit.
  EXPECT_FALSE(instance::decode_launch_body(std::string("\xff\xff\xff\xff", 4)))
      << "more arguments than allowed";
}

TEST(InstanceClaim, UsesOnlyFoldersPrivateToTheUser) {
  test_support::TempDir dir;
  fs::path open_folder = dir.path() / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  // The link points at the private temp folder itself, so being a link is the only thing wrong
  // with it.
  fs::path link = dir.path() / "link";
  fs::create_directory_symlink(dir.path(), link);
  struct Row {
    const char* name;
    fs::path folder;
    const char* error;
  };
  // Folder readable by others (0755), one that does not exist, and a symlink; each error text
  // names its reason.
  const Row rows[] = {
      {"open to others", open_folder, "open to other users"},
      {"missing", dir.path() / "missing", "cannot use"},
      {"a link", link, "is not a folder"},
  };
  for (const auto& row : rows) {
    // claim checks the folder before using it, so each row fails with no socket or lock made.
    auto r = instance::claim(options(row.folder), {{"app"}, "/"}, {});
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_THAT(r.error(), HasSubstr(row.error)) << row.name;
  }
  // Odd identifiers stay one file name inside the folder.
  auto names = instance::names_for(options(dir.path(), "../up/and away"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->socket.parent_path(), dir.path());
  // The identifier stays one name directly in the folder: the leading dot, the slashes and the
  // space each become an underscore, and ".instance" is appended.
  EXPECT_EQ(names->socket.filename(), "_._up_and_away.instance");
  // An empty identifier cannot make a name and is refused.
  EXPECT_FALSE(instance::names_for(options(dir.path(), "")).ok());
}

TEST(InstanceClaim, TheSessionRuntimeFolderElseAPrivateOneUnderTmp) {
  test_support::TempDir dir;  // mkdtemp: mode 0700
  {
    // ScopedEnv sets the variable for this block only and restores it at its end.
    test_support::ScopedEnv run("XDG_RUNTIME_DIR", dir.path().string());
    // An empty folder in options makes names_for choose it from the environment.
    auto names = instance::names_for(options({}));
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_EQ(names->folder, dir.path());
  }
  // The fallback is a folder per user id under /tmp.
  const fs::path fallback = "/tmp/trellis-" + std::to_string(::getuid());
  fs::path open_folder = dir.path() / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  // Unset, relative, and a folder open to others: all three are refused as runtime folders and
  // fall back.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("relative/run"),
        std::optional<std::string>(open_folder.string())}) {
    test_support::ScopedEnv run("XDG_RUNTIME_DIR", value);
    auto names = instance::names_for(options({}));
    ASSERT_TRUE(names.ok()) << names.error();
    EXPECT_EQ(names->folder, fallback) << value.value_or("unset");
    struct stat st{};
    // lstat, so a symlink at the fallback path is inspected itself rather than followed.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    // The fallback ends with mode 0700 exactly, whatever umask the tests run under.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(SingleInstance, DeliversHandOversToTheCallbackOnTheMainThread) {
  test_support::TempDir dir;
  Fixture f;
  std::vector<SecondLaunch> got;
  std::thread::id callback_thread;
  auto settings = guard(dir.path());
  settings.on_second_instance = [&](trellis::App&, std::vector<std::string> args,
                                    std::string cwd) {
    callback_thread = std::this_thread::get_id();
    got.push_back({std::move(args), std::move(cwd)});
  };
  // The single-instance plugin comes before "after", so it runs first during build.
  f.builder.plugin(trellis::plugins::make_single_instance(std::move(settings)));
  f.add_plugin("after");
  trellis::App app = f.build(granting({}, trellis_test::make_config()));
  f.run(app, [&](HeadlessHost& h) {
    auto o = options(dir.path(), "art.test.trellis");
    // The test thread claims with the identifier the plugin uses, so this call hands over to the
    // running app.
    EXPECT_TRUE(handed_over(instance::claim(o, {{"/opt/app", "x-trellis://n"}, "/srv"}, {})));
    // pump_until runs the host's loop on this thread; the callback runs during that pumping.
    ASSERT_TRUE(h.pump_until([&] { return !got.empty(); }));
    EXPECT_THAT(got[0].args, ElementsAre("/opt/app", "x-trellis://n"));
    EXPECT_EQ(got[0].cwd, "/srv");
    EXPECT_EQ(callback_thread, std::this_thread::get_id());
    // The other plugins hear of it too.
    EXPECT_THAT(f.log, ::testing::Contains("after:second:/opt/app x-trellis://n@/srv"));
    h.request_exit(0);
  });
  // Released at the end: the next start becomes the instance.
  auto next = instance::claim(options(dir.path(), "art.test.trellis"), {{"app"}, "/"}, {});
  // Once run returns the app has released its claim, so the name is free again.
  EXPECT_TRUE(claimed(next));
}

TEST(SingleInstance, ALaterLaunchEndsWithZeroBeforeTheOtherPluginsStart) {
  test_support::TempDir dir;
  Inbox inbox;
  // inbox plays the running instance; the app built below is the later launch.
  auto running = instance::claim(options(dir.path(), "art.test.trellis"), {{"app"}, "/"},
                                 inbox.sink());
  ASSERT_TRUE(claimed(running));

  Fixture f;
  f.builder.plugin(trellis::plugins::make_single_instance(guard(dir.path(), {"/opt/app", "a"}, "/w")));
  f.add_plugin("after");
  // builder.build directly, not f.build, because this build is expected to fail.
  auto built = f.builder.build(trellis_test::make_config(), f.host);
  ASSERT_FALSE(built.ok());
  // A hand-over stops the build with an error naming exit code 0, and the host records that exit
  // code.
  EXPECT_THAT(built.error(), HasSubstr("exit code 0"));
  EXPECT_EQ(f.host->process_exit_code(), 0);
  // The plugins after the guard never start, so "after" logs nothing.
  EXPECT_TRUE(f.log.empty()) << "no later plugin was initialised";
  // The hand-over still carries the plugin's own args and cwd from guard.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_THAT(inbox.launches[0].args, ElementsAre("/opt/app", "a"));
  EXPECT_EQ(inbox.launches[0].cwd, "/w");
}

TEST(SingleInstance, AFolderItCannotUseFailsTheBuild) {
  test_support::TempDir dir;
  fs::path open_folder = dir.path() / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0777);
  Fixture f;
  // A folder mode 0777 cannot be used, so the plugin fails the build.
  f.builder.plugin(trellis::plugins::make_single_instance(guard(open_folder)));
  auto built = f.builder.build(trellis_test::make_config(), f.host);
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error(), HasSubstr("cannot claim the single instance"));
  // This is a build failure, not an exit: the host records no exit code.
  EXPECT_FALSE(f.host->process_exit_code().has_value());
}

}  // namespace
}  // namespace plugins_test
