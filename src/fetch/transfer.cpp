#include "src/fetch/transfer.h"

// g++ 12 at -O2 pairs Asio's coroutine-frame allocation (its own recycling operator new) with the
// frame's operator delete after inlining and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/fetch/blocking.h"
#include "src/fetch/download_url.h"

namespace fetch {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The shared HTTP/1.1 client

HttpClientSlot::HttpClientSlot(HttpClientOptions options) : options_(std::move(options)) {}

base::Result<std::shared_ptr<net::HttpClient>, net::BuildError> HttpClientSlot::get() {
  {
    std::lock_guard lock(mutex_);
    if (client_) return client_;
  }
  // OpenSSL 3 loads its default provider by itself, so there is no provider to install first.
  net::ClientSettings settings;
  settings.user_agent = std::string(USER_AGENT);
  settings.connect_timeout = options_.connect_timeout;
  settings.read_timeout = options_.read_timeout;
  // A chunk may fill a quarter of a part's buffer: fewer, larger passes of the part loop.
  settings.read_size = PART_BUFFER_SIZE / 4;
  settings.trust_store = options_.trust_store;
  settings.resolver = options_.resolver;
  auto built = net::HttpClient::build(std::move(settings));
  if (!built) return base::unexpected(built.error());
  std::lock_guard lock(mutex_);
  if (!client_) client_ = std::move(*built);  // else another download stored one meanwhile
  return client_;
}

HttpClientSlot& http_client_slot() {
  static HttpClientSlot slot;
  return slot;
}

base::Result<std::shared_ptr<net::HttpClient>, net::BuildError> http_client() {
  return http_client_slot().get();
}

// ---------------------------------------------------------------------------------------------
// Plan and judging

std::vector<DownloadPart> plan_parts(std::uint64_t size) {
  if (size < RANGED_MIN_SIZE) return {{0, size}};
  std::uint64_t length = size / 4 + (size % 4 != 0);
  length = (length + PART_ALIGNMENT - 1) / PART_ALIGNMENT * PART_ALIGNMENT;
  std::vector<DownloadPart> parts;
  for (std::uint64_t offset = 0; offset < size; offset += parts.back().length) {
    parts.push_back({offset, std::min(length, size - offset)});
  }
  return parts;
}

namespace {

DownloadErrorKind status_error(unsigned status) {
  if (status == 401) return DownloadErrorKind::Expired;
  if (status == 404) return DownloadErrorKind::NotFound;
  return DownloadErrorKind::http(static_cast<std::uint16_t>(status));
}

}  // namespace

base::Result<RangedVerdict, DownloadErrorKind> judge_ranged_heads(
    std::span<const DownloadPart> plan, std::span<const RangedHead> heads, std::uint64_t size) {
  if (plan.size() != heads.size()) base::fail_fast("judge_ranged_heads: one head per part");
  for (const auto& head : heads) {
    if (head.status != 200 && head.status != 206) return base::unexpected(status_error(head.status));
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& part = plan[i];
    const auto& head = heads[i];
    const quic::ContentRange wanted{part.offset, part.offset + part.length - 1, size};
    const bool honoured = head.status == 206 && head.content_range == wanted &&
                          (!head.content_length || *head.content_length == part.length);
    if (!honoured) return RangedVerdict::kRangeIgnored;
  }
  return RangedVerdict::kHonoured;
}

base::Result<void, DownloadErrorKind> judge_whole_file(unsigned status,
                                                       std::optional<std::uint64_t> length,
                                                       std::uint64_t size) {
  if (status != 200) return base::unexpected(status_error(status));
  if (length && *length != size) return base::unexpected(DownloadErrorKind::SizeMismatch);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Transfer

namespace {

// What the HTTP/3 requests came to.
struct H3Outcome {
  enum class Kind {
    kReady,     // `parts` and their `streams` were accepted
    kFailed,    // an answer ends the download with `error`
    kFallBack,  // a request failed: close the session and use HTTP/1.1
  };
  Kind kind = Kind::kFallBack;
  DownloadErrorKind error;
  std::vector<DownloadPart> parts;
  std::vector<std::unique_ptr<net::BodySource>> streams;
};

// One GET per part, all at the same time on the session; each slot is empty when its request
// failed.
asio::awaitable<std::vector<std::optional<quic::H3Response>>> h3_get_parts(
    const quic::QuicSession& session, std::string url, std::vector<DownloadPart> plan,
    quic::RequestSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(
      ex, std::declval<asio::awaitable<std::optional<quic::H3Response>>>(), asio::deferred));
  std::vector<Op> ops;
  for (const auto& part : plan) {
    const quic::ByteRange range{part.offset, part.offset + part.length - 1};
    ops.push_back(asio::co_spawn(ex, quic::h3_get(session, url, USER_AGENT, range, settings),
                                 asio::deferred));
  }
  auto [order, errors, responses] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    if (errors[i]) responses[i].reset();
  }
  co_return std::move(responses);
}

// B and C: ranged parts when the plan has several and the server honours them, else the whole
// file once more on the same session.
asio::awaitable<H3Outcome> request_over_h3(const TransferEnv& env, const quic::QuicSession& session,
                                           std::string url, std::uint64_t size) {
  H3Outcome out;
  auto plan = plan_parts(size);
  if (plan.size() > 1) {
    auto responses = co_await h3_get_parts(session, url, plan, env.settings.h3);
    if (std::any_of(responses.begin(), responses.end(), [](const auto& r) { return !r; })) {
      co_return out;  // kFallBack; every response is dropped
    }
    std::vector<RangedHead> heads;
    for (const auto& r : responses) heads.push_back({r->status, r->content_length, r->content_range});
    auto verdict = judge_ranged_heads(plan, heads, size);
    if (!verdict) {
      out.kind = H3Outcome::Kind::kFailed;
      out.error = verdict.error();
      co_return out;
    }
    if (*verdict == RangedVerdict::kHonoured) {
      out.kind = H3Outcome::Kind::kReady;
      out.parts = std::move(plan);
      for (auto& r : responses) out.streams.push_back(std::move(r->stream));
      co_return out;
    }
    // The ranges were not honoured: drop every answer before asking for the whole file.
    responses.clear();
  }

  auto whole = co_await quic::h3_get(session, url, USER_AGENT, std::nullopt, env.settings.h3);
  if (!whole) co_return out;  // kFallBack
  if (auto judged = judge_whole_file(whole->status, whole->content_length, size); !judged) {
    out.kind = H3Outcome::Kind::kFailed;
    out.error = judged.error();
    co_return out;
  }
  out.kind = H3Outcome::Kind::kReady;
  out.parts = {{0, size}};
  out.streams.push_back(std::move(whole->stream));
  co_return out;
}

// Stops the other part loops at the first one that fails.
struct StopAtFirstFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const PartOutcome& r) const {
    return e || !r ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// Runs every part loop at the same time on the caller's strand; the first failure, in the order
// the loops ended, is the outcome, and the others are stopped at once.
asio::awaitable<PartOutcome> run_part_loops(std::vector<asio::awaitable<PartOutcome>> loops) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<PartOutcome>>(),
                                     asio::deferred));
  std::vector<Op> ops;
  for (auto& loop : loops) ops.push_back(asio::co_spawn(ex, std::move(loop), asio::deferred));
  auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(StopAtFirstFailure{}, asio::use_awaitable);
  bool threw = false;
  for (std::size_t i : order) {
    if (errors[i]) {
      threw = true;  // only a loop stopped by the group may end this way
      continue;
    }
    if (!outcomes[i]) co_return outcomes[i];
  }
  if (threw) base::fail_fast("a part loop failed with an exception");
  co_return PartOutcome{};
}

// E: the partial file, the part loops, the flush and the finalisation. `h3_streams` holds one
// stream per part for HTTP/3; otherwise `h1` is the one response, borrowed.
asio::awaitable<base::Result<std::filesystem::path, DownloadErrorKind>> write_parts(
    const TransferEnv& env, const TransferRequest& request, std::vector<DownloadPart> parts,
    std::vector<std::unique_ptr<net::BodySource>> h3_streams, net::BodySource* h1) {
  using Outcome = base::Result<std::filesystem::path, DownloadErrorKind>;
  platform::Files& files = *env.files;
  DownloadControl& control = *request.control;

  auto created = downloads::create_unique_file(
      files, request.folder, request.name + std::string(downloads::PARTIAL_SUFFIX));
  if (!created) co_return base::unexpected(DownloadErrorKind::SaveFailed);
  const std::filesystem::path partial = created->path;
  set_shared_temp_path(control, partial);
  PartialDownloadFile partial_file(files, partial, request.control);  // from here every way out drops it

  std::optional<DownloadErrorKind> failure;
  std::vector<PartWriter> writers;
  writers.reserve(parts.size());
  // The parts move to the pool together, and there their file calls queue behind each other:
  // the file's lock lets one write through at a time anyway, and writers held up by it spin.
  const FileWork work{.files = env.files,
                      .blocking = asio::make_strand(env.blocking),
                      .on_pool = std::make_shared<bool>(false)};
  for (std::size_t i = 0; i < parts.size() && !failure; ++i) {
    platform::FileHandle handle;
    if (i == 0) {
      handle = std::move(created->handle);
    } else {
      auto opened = files.open_existing_for_write(partial);
      if (!opened) {
        failure = DownloadErrorKind::SaveFailed;
        break;
      }
      handle = std::move(*opened);
    }
    // A handle that cannot be positioned is closed as it goes out of scope.
    if (!files.set_position(handle, parts[i].offset)) {
      failure = DownloadErrorKind::SaveFailed;
      break;
    }
    writers.push_back(new_part_writer(work, std::move(handle)));
  }

  if (!failure) {
    PartProgress progress(parts.size(), request.on_progress);
    std::vector<asio::awaitable<PartOutcome>> loops;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (h1) {
        loops.push_back(receive_part(*h1, writers[i], control, progress, parts[i].length, i,
                                     env.settings.part));
      } else {
        loops.push_back(receive_part_h3(std::move(h3_streams[i]), writers[i], control, progress,
                                        parts[i].length, i, env.settings.part));
      }
    }
    auto loops_outcome = co_await run_part_loops(std::move(loops));
    if (!loops_outcome) {
      failure = loops_outcome.error();
      for (auto& w : writers) (void)co_await w.flush();  // what it wrote is deleted anyway
    } else if (auto flushed = co_await flush_download_file(writers, request.size); !flushed) {
      failure = DownloadErrorKind::SaveFailed;
    }
  }
  writers.clear();  // closes every handle of the partial file
  h3_streams.clear();

  if (failure) co_return base::unexpected(*failure);
  // The last place a cancellation is seen; once finalisation starts, the download completes.
  if (control.cancelled()) co_return base::unexpected(DownloadErrorKind::Cancelled);

  // The job is made before the co_await: g++ 12 mishandles init-captures inside one.
  auto finalize = [files = env.files, folder = request.folder, name = request.name, partial,
                   settings = env.settings.finalize] {
    return downloads::finalize_download(*files, folder, name, partial, settings);
  };
  auto finalized = co_await run_blocking(env.blocking, std::move(finalize));
  if (!finalized || !*finalized) co_return base::unexpected(DownloadErrorKind::SaveFailed);
  partial_file.keep();
  co_return Outcome(std::move(**finalized));
}

}  // namespace

asio::awaitable<std::optional<quic::QuicSession>> try_http3_session(const TransferEnv& env,
                                                                    const base::Url& url) {
  if (url.scheme != "https") co_return std::nullopt;
  {
    auto last = quic::lock_last_quic_failure();
    if (last.value() && Clock::now() - *last.value() < env.settings.quic_retry_delay) {
      co_return std::nullopt;
    }
  }
  if (!url.host || url.host->empty()) co_return std::nullopt;
  const std::uint16_t port = url.port.value_or(base::default_port(url.scheme).value_or(443));
  auto config = env.quic_config ? env.quic_config() : quic::quic_client_config();
  if (!config) co_return std::nullopt;

  auto attempt = co_await quic::connect_with_timeout(env.quic, env.settings.quic_connect_timeout,
                                                     *url.host, port, *config);
  // An attempt the download abandoned (it was cancelled) says nothing about the network.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::nullopt;
  }
  const bool up = attempt.outcome == quic::ConnectOutcome::kSession && attempt.session;
  {
    auto last = quic::lock_last_quic_failure();
    if (up) {
      last.value().reset();
    } else {
      last.value() = Clock::now();
    }
  }
  if (!up) co_return std::nullopt;
  co_return std::move(attempt.session);
}

asio::awaitable<base::Result<std::filesystem::path, DownloadErrorKind>> transfer_download(
    const TransferEnv& env, TransferRequest request) {
  DownloadControl& control = *request.control;
  const std::string url = request.url.href();
  // The connect and the requests are raced against the cancellation, which is looked at first
  // whenever a race resumes; a cancel drops what is in flight.
  CancelWatch watch(control, co_await asio::this_coro::executor);

  // A: HTTP/3 only for the maker's web domain.
  std::optional<quic::QuicSession> session;
  if (request.url.host && *request.url.host == ALLOWED_DOWNLOAD_HOSTS[0]) {
    auto attempt = co_await watch.race(try_http3_session(env, request.url));
    if (!attempt) co_return base::unexpected(DownloadErrorKind::Cancelled);
    session = std::move(*attempt);
  }

  // B, C.
  if (session) {
    auto h3 = co_await watch.race(request_over_h3(env, *session, url, request.size));
    if (!h3) co_return base::unexpected(DownloadErrorKind::Cancelled);
    switch (h3->kind) {
      case H3Outcome::Kind::kFailed:
        session.reset();
        co_return base::unexpected(h3->error);
      case H3Outcome::Kind::kReady: {
        auto written = co_await write_parts(env, request, std::move(h3->parts),
                                            std::move(h3->streams), nullptr);
        session.reset();
        co_return written;
      }
      case H3Outcome::Kind::kFallBack:
        session.reset();
        break;
    }
  }

  // D: HTTP/1.1, the whole file, with no header beyond the client's own.
  auto sent = co_await watch.race(request.client->get(url));
  if (!sent) co_return base::unexpected(DownloadErrorKind::Cancelled);
  if (!*sent) co_return base::unexpected(DownloadErrorKind::Interrupted);
  net::Response response = std::move(**sent);
  if (auto judged = judge_whole_file(response.status(), response.body_length(), request.size);
      !judged) {
    co_return base::unexpected(judged.error());
  }
  // Built outside the co_await: g++ 12 miscompiles braced lists inside one.
  std::vector<DownloadPart> whole{{0, request.size}};
  co_return co_await write_parts(env, request, std::move(whole), {}, &response);
}

}  // namespace fetch
