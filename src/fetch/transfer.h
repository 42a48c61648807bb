// Carrying one checked, registered download from its URL to a finished file in the Downloads
// folder: the transport (HTTP/3 for the maker's web domain when it comes up quickly, HTTP/1.1
// otherwise), the part plan, the status rules and fall-backs, the partial file and finalisation.
//
// Threads: transfer_download and try_http3_session run in the download's task, on its strand;
// its part loops and HTTP/3 requests run concurrently there. File work, finalisation and the
// HTTP/3 name resolution go to the blocking pool. HttpClientSlot may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/url.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "src/downloads/downloads.h"
#include "src/fetch/active_downloads.h"
#include "src/fetch/download_error.h"
#include "src/fetch/part_transfer.h"
#include "src/quic/quic.h"

namespace fetch {

inline constexpr std::uint64_t RANGED_MIN_SIZE = 4'194'304;  // 4 MiB
inline constexpr std::uint64_t PART_ALIGNMENT = 524'288;     // 512 KiB
inline constexpr std::chrono::seconds QUIC_RETRY_DELAY{600};
inline constexpr std::chrono::seconds QUIC_CONNECT_TIMEOUT{5};
inline constexpr std::string_view USER_AGENT = "Zentrova-Pelm/1.16.1";

// ---------------------------------------------------------------------------------------------
// The shared HTTP/1.1 client

// What the HTTP/1.1 client is built with; the defaults are the product's. Tests give a trust
// store of their own CA and a resolver that sends the download hosts to loopback.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);  // each read, afresh
  net::TrustStore trust_store;  // empty: the system's roots
  net::Resolver resolver;       // empty: the system's resolver
};

// A slot holding one client, built by the first caller that needs it and then kept. A failed
// build stores nothing, so the next caller tries again. Two callers that find it empty at once
// may both build; one client is kept and both get it.
class HttpClientSlot {
 public:
  explicit HttpClientSlot(HttpClientOptions options = {});
  base::Result<std::shared_ptr<net::HttpClient>, net::BuildError> get();

 private:
  HttpClientOptions options_;
  std::mutex mutex_;  // held only to read or publish `client_`, never across the build
  std::shared_ptr<net::HttpClient> client_;
};

// HTTP_CLIENT: the process's slot, with the product's settings.
HttpClientSlot& http_client_slot();
base::Result<std::shared_ptr<net::HttpClient>, net::BuildError> http_client();

// ---------------------------------------------------------------------------------------------
// Plan

struct DownloadPart {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const DownloadPart&, const DownloadPart&) = default;
};

// One part below RANGED_MIN_SIZE; otherwise 3 or 4 parts of ceil(size / 4) rounded up to
// PART_ALIGNMENT, the last one taking the rest.
std::vector<DownloadPart> plan_parts(std::uint64_t size);

// The head of one ranged HTTP/3 answer, as the judging rules need it.
struct RangedHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<quic::ContentRange> content_range;
};

enum class RangedVerdict {
  kHonoured,      // every part answered 206 with exactly its range
  kRangeIgnored,  // some part was not honoured: fetch the whole file instead
};

// Judges the answers to the ranged requests, in part order: the first status other than 200 and
// 206 ends the download (401 Expired, 404 NotFound, else Http), even after an unhonoured part.
base::Result<RangedVerdict, DownloadErrorKind> judge_ranged_heads(
    std::span<const DownloadPart> plan, std::span<const RangedHead> heads, std::uint64_t size);

// Judges a whole-file answer over either transport: 401 Expired, 404 NotFound, any status but 200
// Http; a stated length other than `size` SizeMismatch.
base::Result<void, DownloadErrorKind> judge_whole_file(unsigned status,
                                                       std::optional<std::uint64_t> length,
                                                       std::uint64_t size);

// ---------------------------------------------------------------------------------------------
// Transfer

// Time constants of a transfer; the defaults are the product's.
struct TransferSettings {
  std::chrono::steady_clock::duration quic_connect_timeout = QUIC_CONNECT_TIMEOUT;
  std::chrono::steady_clock::duration quic_retry_delay = QUIC_RETRY_DELAY;
  PartSettings part;
  quic::RequestSettings h3;
  downloads::FinalizeSettings finalize;
};

// What transfers run on. The product's: the system's files, the runtime's blocking pool and
// workers, the system's resolver and the process's HTTP/3 configuration.
struct TransferEnv {
  platform::Files* files = nullptr;
  boost::asio::any_io_executor blocking;
  quic::QuicRuntime quic{{}};  // the blocking pool for HTTP/3's name resolution
  // The HTTP/3 client configuration; empty: quic::quic_client_config.
  std::function<std::optional<quic::QuicClientConfig>()> quic_config;
  TransferSettings settings;
};

struct TransferRequest {
  base::Url url;                 // validated by the command
  std::string name;              // sanitised, not refused
  std::filesystem::path folder;  // the Downloads folder
  std::uint64_t size = 0;        // the expected length of the file
  ProgressChannel on_progress;
  std::shared_ptr<DownloadControl> control;
  std::shared_ptr<net::HttpClient> client;
};

// A session to the URL's host when HTTP/3 may be tried and comes up within the connect time-out;
// none otherwise. Records a failed attempt (and clears the record after a good one) in the
// process's last-failure time; skips the attempt while the last failure is recent.
boost::asio::awaitable<std::optional<quic::QuicSession>> try_http3_session(const TransferEnv& env,
                                                                           const base::Url& url);

// The final path of the finished file, or why the download failed. Nothing is created in the
// folder before an answer has been accepted; the partial file is deleted on every failure.
boost::asio::awaitable<base::Result<std::filesystem::path, DownloadErrorKind>> transfer_download(
    const TransferEnv& env, TransferRequest request);

}  // namespace fetch
