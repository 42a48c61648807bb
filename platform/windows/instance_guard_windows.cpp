// The single-instance claim on Windows: a named mutex in the session's namespace, and a named
// pipe, open to the current user only, on which the running instance receives later launches.
#include "platform/instance_guard.h"

#include <windows.h>

#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "platform/windows/text_windows.h"

namespace platform {
namespace {

// A later launch's hand-over is a few kilobytes at most; anything far beyond is not one.
constexpr DWORD kMaxMessageBytes = 1 << 20;
constexpr char kAcknowledgement = '1';

SysError last_error() { return SysError{GetLastError()}; }

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p) LocalFree(p);
  }
};

// The SID of the user a token belongs to, as bytes.
base::Result<std::vector<uint8_t>, SysError> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return base::unexpected(last_error());
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return base::unexpected(last_error());
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

base::Result<std::vector<uint8_t>, SysError> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return base::unexpected(last_error());
  Handle token(raw);
  return token_user(token.get());
}

// Waits for an overlapped call on `h` to complete, for `stop` (optional) or for the time-out;
// anything but completion cancels the call and waits until the system lets go of `ov`.
enum class Waited { kDone, kStopped, kTimedOut };
Waited wait_io(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD timeout_ms) {
  HANDLE events[2] = {ov.hEvent, stop};
  const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, timeout_ms);
  if (r == WAIT_OBJECT_0) return Waited::kDone;
  CancelIoEx(h, &ov);
  DWORD ignored = 0;
  GetOverlappedResult(h, &ov, &ignored, TRUE);
  return r == WAIT_OBJECT_0 + 1 ? Waited::kStopped : Waited::kTimedOut;
}

// One overlapped read or write of a message-mode pipe. kErrorMoreData when the message goes on.
base::Result<DWORD, Win32Error> transfer(HANDLE h, bool write, void* data, DWORD size, HANDLE stop,
                                         DWORD timeout_ms) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return base::unexpected(Win32Error(GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD done = 0;
  BOOL ok = write ? WriteFile(h, data, size, &done, &ov) : ReadFile(h, data, size, &done, &ov);
  if (!ok) {
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return base::unexpected(Win32Error(e));
    if (wait_io(h, ov, stop, timeout_ms) != Waited::kDone)
      return base::unexpected(Win32Error(ERROR_SEM_TIMEOUT));
    if (!GetOverlappedResult(h, &ov, &done, FALSE))
      return base::unexpected(Win32Error(GetLastError()));
  }
  return done;
}

// A whole message; the reader's buffer grows while the pipe says there is more.
base::Result<std::string, Win32Error> read_message(HANDLE h, HANDLE stop, DWORD timeout_ms) {
  std::string message;
  for (;;) {
    char chunk[4096];
    auto n = transfer(h, false, chunk, sizeof chunk, stop, timeout_ms);
    if (!n && n.error() != ERROR_MORE_DATA) return base::unexpected(n.error());
    // With ERROR_MORE_DATA the chunk is full.
    message.append(chunk, n ? *n : sizeof chunk);
    if (message.size() > kMaxMessageBytes) return base::unexpected(Win32Error(ERROR_INVALID_DATA));
    if (n) return message;
  }
}

std::string encode(const InstanceHandOver& h) {
  boost::json::array arguments;
  for (const auto& a : h.arguments) arguments.emplace_back(a);
  boost::json::object o;
  o["arguments"] = std::move(arguments);
  o["working_directory"] = h.working_directory;
  return boost::json::serialize(o);
}

std::optional<InstanceHandOver> decode(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);  // also refuses ill-formed UTF-8
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* arguments = o.if_contains("arguments");
  const auto* directory = o.if_contains("working_directory");
  if (!arguments || !arguments->is_array() || !directory || !directory->is_string())
    return std::nullopt;
  InstanceHandOver h;
  for (const auto& a : arguments->get_array()) {
    if (!a.is_string()) return std::nullopt;
    h.arguments.emplace_back(a.get_string());
  }
  h.working_directory = std::string(directory->get_string());
  return h;
}

std::wstring pipe_name(const std::string& object_name) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  // Pipe names are machine-wide; the session id keeps each log-on session's pipe its own.
  return L"\\\\.\\pipe\\" + win::wide(object_name) + L"-" + std::to_wstring(session);
}

class PipeGuard final : public InstanceGuard {
 public:
  PipeGuard(Handle mutex, Handle pipe, Handle stop, HandOverReceiver receiver,
            InstanceGuardSettings settings)
      : mutex_(std::move(mutex)),
        pipe_(std::move(pipe)),
        stop_(std::move(stop)),
        receiver_(std::move(receiver)),
        settings_(settings) {
    thread_ = std::thread([this] { listen(); });
  }

  ~PipeGuard() override {
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  void listen() {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    const DWORD receive_ms = DWORD(settings_.receive_timeout.count());
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      if (!ConnectNamedPipe(pipe_.get(), &ov)) {
        const DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
          if (wait_io(pipe_.get(), ov, stop_.get(), INFINITE) == Waited::kStopped) return;
          DWORD ignored = 0;
          if (!GetOverlappedResult(pipe_.get(), &ov, &ignored, FALSE)) {
            DisconnectNamedPipe(pipe_.get());
            continue;
          }
        } else if (e != ERROR_PIPE_CONNECTED) {
          // A launch that connected and left at once; anything else is retried after a pause
          // rather than spun on.
          DisconnectNamedPipe(pipe_.get());
          if (e != ERROR_NO_DATA && WaitForSingleObject(stop_.get(), 100) == WAIT_OBJECT_0) return;
          continue;
        }
      }
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
      std::optional<InstanceHandOver> received;
      if (auto message = read_message(pipe_.get(), stop_.get(), receive_ms)) {
        received = decode(*message);
        if (received) {
          char ack = kAcknowledgement;
          (void)transfer(pipe_.get(), true, &ack, 1, stop_.get(), receive_ms);
          // Data still unread when the pipe is disconnected is lost: wait for the launch to
          // close its end after reading the acknowledgement.
          char rest;
          (void)transfer(pipe_.get(), false, &rest, 1, stop_.get(), receive_ms);
        }
      }
      DisconnectNamedPipe(pipe_.get());
      if (received && receiver_) receiver_(std::move(*received));
    }
  }

  Handle mutex_;
  Handle pipe_;
  Handle stop_;
  HandOverReceiver receiver_;
  InstanceGuardSettings settings_;
  std::thread thread_;
};

// The pipe of the first instance: it alone may create the name (a pipe of that name made by
// anyone else first makes this fail), and only the current user may open it.
base::Result<Handle, SysError> create_pipe(const std::wstring& name) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return base::unexpected(last_error());
  Handle token(raw);
  auto user = token_user(token.get());
  if (!user) return base::unexpected(user.error());
  LocalMemory sid_text;
  if (!ConvertSidToStringSidW(user->data(), reinterpret_cast<LPWSTR*>(&sid_text.p)))
    return base::unexpected(last_error());
  // Protected DACL with one entry: full access for this user; nobody else may connect.
  const std::wstring sddl =
      L"D:P(A;;GA;;;" + std::wstring(static_cast<const wchar_t*>(sid_text.p)) + L")";
  LocalMemory descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.p),
          nullptr))
    return base::unexpected(last_error());
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.p, FALSE};
  Handle pipe(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
      65536, 0, &sa));
  if (!pipe) return base::unexpected(last_error());
  return pipe;
}

// A later launch: reach the running instance's pipe, make sure it is served by this user, send
// the hand-over and wait for its acknowledgement.
base::Result<void, SysError> hand_over(const std::wstring& name, const InstanceHandOver& launch,
                                       const InstanceGuardSettings& settings) {
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(settings.hand_over_timeout.count());
  auto remaining = [&]() -> DWORD {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : DWORD(deadline - now);
  };
  Handle pipe;
  for (;;) {
    // SECURITY_IDENTIFICATION: the server may learn who we are, never act as us.
    pipe = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr));
    if (pipe) break;
    const DWORD e = GetLastError();
    if (e != ERROR_PIPE_BUSY && e != ERROR_FILE_NOT_FOUND) return base::unexpected(SysError{e});
    if (remaining() == 0) return base::unexpected(SysError{ERROR_SEM_TIMEOUT});
    // Busy: another launch is being served. Not found: the instance has claimed the name but
    // is not listening yet.
    if (e == ERROR_PIPE_BUSY)
      WaitNamedPipeW(name.c_str(), std::min<DWORD>(remaining(), 250));
    else
      Sleep(std::min<DWORD>(remaining(), 10));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
    return base::unexpected(last_error());

  ULONG server_pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &server_pid)) return base::unexpected(last_error());
  Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
  if (!server) return base::unexpected(last_error());
  auto theirs = process_user(server.get());
  auto ours = process_user(GetCurrentProcess());
  if (!theirs) return base::unexpected(theirs.error());
  if (!ours) return base::unexpected(ours.error());
  if (*theirs != *ours) return base::unexpected(SysError{kErrorAccessDenied});

  std::string message = encode(launch);
  if (message.size() > kMaxMessageBytes) return base::unexpected(SysError{kErrorInvalidParameter});
  const DWORD timeout = std::max<DWORD>(remaining(), 1);
  auto written = transfer(pipe.get(), true, message.data(), DWORD(message.size()), nullptr, timeout);
  if (!written) return base::unexpected(SysError{written.error()});
  if (*written != message.size()) return base::unexpected(SysError{kErrorGenFailure});
  char ack = 0;
  auto read = transfer(pipe.get(), false, &ack, 1, nullptr, std::max<DWORD>(remaining(), 1));
  if (!read) return base::unexpected(SysError{read.error()});
  if (*read != 1 || ack != kAcknowledgement) return base::unexpected(SysError{kErrorInvalidData});
  return {};
}

}  // namespace

std::string instance_object_name(std::string_view identifier) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : identifier) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-') {
      out += char(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "-single-instance";
}

InstanceHandOver this_launch() {
  InstanceHandOver launch;
  int count = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) launch.arguments.push_back(win::narrow(argv[i]));
    LocalFree(argv);
  }
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(DWORD(directory.size()), directory.data());
    if (n < directory.size()) {
      directory.resize(n);
      break;
    }
    directory.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
  launch.working_directory = win::narrow(directory);
  return launch;
}

base::Result<InstanceClaim, SysError> claim_single_instance(
    std::string_view identifier, const InstanceHandOver& launch, HandOverReceiver on_hand_over,
    const InstanceGuardSettings& settings) {
  if (identifier.empty()) return base::unexpected(SysError{kErrorInvalidParameter});
  const std::string name = instance_object_name(identifier);
  const std::wstring mutex_name = L"Local\\" + win::wide(name);
  SetLastError(0);
  Handle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  if (!mutex) return base::unexpected(last_error());
  const std::wstring pipe = pipe_name(name);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto sent = hand_over(pipe, launch, settings); !sent) return base::unexpected(sent.error());
    return InstanceClaim{};
  }
  auto server = create_pipe(pipe);
  if (!server) return base::unexpected(server.error());
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return base::unexpected(last_error());
  return InstanceClaim{std::make_unique<PipeGuard>(std::move(mutex), std::move(*server),
                                                   std::move(stop), std::move(on_hand_over),
                                                   settings)};
}

}  // namespace platform
