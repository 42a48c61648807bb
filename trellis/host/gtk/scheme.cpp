// The own origin as a custom scheme: the web context that holds the persistent profile, the
// application's files answered by the serving layer, and page calls (fetch POSTs to the IPC
// path) handed to the framework and answered later, on the main thread.
#include "trellis/host/gtk/host_impl.h"

#include <boost/json/string.hpp>
#include <libsoup/soup.h>

#include <filesystem>

namespace trellis::gtk::detail {
namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";  // WebKit ignores a response without its reason phrase
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes the request with `bytes` as its body; takes the reference.
void respond_bytes(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
                   GBytes* bytes) {
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_of(status));
  // Once headers are set, fetch sees only these: Content-Type goes in here, not beside them.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
             const void* body, std::size_t size) {
  respond_bytes(request, status, headers, g_bytes_new(body, size));
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond(request, status, {{"Content-Type", "text/plain; charset=utf-8"}}, text.data(), text.size());
}

void respond_answer(WebKitURISchemeRequest* request, const IpcAnswer& answer,
                    const HeaderList& extra = {}) {
  const std::string body = ipc_answer_body(answer);
  HeaderList headers = {{"Content-Type", "application/json"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  respond(request, 200, headers, body.data(), body.size());
}

IpcAnswer failure(std::string text) { return IpcAnswer{false, boost::json::string(text)}; }

// One page call waiting for its answer. The answer may come from any thread's last handle, so
// the request is finished, or given up, on the main thread. A request whose web view is gone
// meanwhile is stopped by WebKit, and finishing it then does nothing.
struct PendingCall {
  PendingCall(WebKitURISchemeRequest* r, HeaderList cors)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), cors(std::move(cors)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    struct Left {
      WebKitURISchemeRequest* request;
      bool answered;
      HeaderList cors;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* left = static_cast<Left*>(data);
          if (!left->answered) {
            respond_answer(left->request, failure("the call was dropped unanswered"), left->cors);
          }
          g_object_unref(left->request);
          return G_SOURCE_REMOVE;
        },
        new Left{request, answered, std::move(cors)},
        [](gpointer data) { delete static_cast<Left*>(data); });
  }
  void answer(const IpcAnswer& a) {
    if (answered) return;
    answered = true;
    respond_answer(request, a, cors);
  }
  WebKitURISchemeRequest* request;
  HeaderList cors;  // what a page of another own origin needs to read the answer
  bool answered = false;
};

void add_header(const char* name, const char* value, gpointer out) {
  static_cast<Headers*>(out)->add(name, value);
}

base::Result<Bytes, std::string> read_body(WebKitURISchemeRequest* request) {
  // Never a Blob: WebKit crashes reading one, so the page script sends bytes or text only.
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return Bytes{};
  auto body = read_all(stream);
  g_object_unref(stream);
  return body;
}

// The caller's origin as WebKit knows it, never from what the page sent: the page shown in the
// view, or the Origin header that the engine sets when that differs (a frame of another origin).
std::string caller_origin(WebKitWebView* view, const Headers& headers) {
  std::string page = origin_of(webkit_web_view_get_uri(view));
  auto sent = headers.get("Origin");
  if (sent && *sent != page) return std::string(*sent);
  return page;
}

// A page of another own origin than the scheme's (a development server's) calls across origins:
// it is answered under CORS so that it can read the answer. Every other origin is answered
// without, so its page reads nothing (and its preflight allows nothing).
std::optional<std::string> cors_origin(GtkHost& host, const Window* w, const Headers& headers) {
  auto origin = headers.get("Origin");
  if (!w || !origin || *origin == host.app_origin()) return std::nullopt;
  for (const auto& own : w->own_origins) {
    if (own == *origin) return std::string(*origin);
  }
  return std::nullopt;
}

void handle_ipc(GtkHost& host, WebKitURISchemeRequest* request, std::string_view path,
                std::string_view method) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = view ? host.find(view) : nullptr;
  Headers headers;
  soup_message_headers_foreach(webkit_uri_scheme_request_get_http_headers(request), add_header,
                               &headers);
  const auto cors = cors_origin(host, w, headers);
  HeaderList allow;
  if (cors) allow = {{"Access-Control-Allow-Origin", *cors}, {"Vary", "Origin"}};
  if (method == "OPTIONS") {
    if (cors) {
      allow.emplace_back("Access-Control-Allow-Methods", "POST");
      auto asked = headers.get("Access-Control-Request-Headers");
      if (asked) allow.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
    }
    return respond(request, 204, allow, "", 0);
  }
  if (method != "POST") return respond_text(request, 405, "page calls are POST requests");
  auto command = ipc_command_from_path(path);
  if (!command) return respond_answer(request, failure("the call names no command"), allow);
  HostEvents* events = host.events();
  if (!w || !events)
    return respond_answer(request, failure("the call comes from no window"), allow);

  IpcRequest call;
  call.webview_label = w->label;
  call.command = std::move(*command);
  call.headers = std::move(headers);
  call.origin = caller_origin(view, call.headers);
  auto body = read_body(request);
  // A body cut short would reach the command as if it were whole.
  if (!body) {
    return respond_answer(
        request, failure("the body of `" + call.command + "` could not be read: " + body.error()),
        allow);
  }
  call.body = std::move(*body);
  auto pending = std::make_shared<PendingCall>(request, std::move(allow));
  events->ipc(std::move(call), [pending](const IpcAnswer& answer) { pending->answer(answer); });
}

}  // namespace

base::Result<Bytes, std::string> read_all(GInputStream* stream) {
  Bytes body;
  guint8 chunk[64 * 1024];
  for (;;) {
    gsize got = 0;
    GError* error = nullptr;
    if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &got, nullptr, &error)) {
      std::string why = error ? error->message : "the stream failed";
      if (error) g_error_free(error);
      return base::unexpected(why);
    }
    body.insert(body.end(), chunk, chunk + got);
    if (got < sizeof chunk) return body;
  }
}

std::string origin_of(const char* uri) {
  if (!uri) return "null";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* h = g_uri_get_host(parsed);
  std::string out = "null";
  // User information would make "own://localhost@elsewhere" look like the own origin.
  if (scheme && h && *h && !g_uri_get_userinfo(parsed)) {
    out = std::string(scheme) + "://" + h;
    if (g_uri_get_port(parsed) != -1) out += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return out;
}

void handle_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<GtkHost*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the own origin is served; another host name of the scheme is another origin.
  if (origin_of(uri) != host.app_origin()) return respond_text(request, 404, "not found");
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = m ? m : "GET";
  const char* p = webkit_uri_scheme_request_get_path(request);
  const std::string path = p ? p : "/";
  if (path.rfind(kIpcPathPrefix, 0) == 0) return handle_ipc(host, request, path, method);

  if (method != "GET" && method != "HEAD") return respond_text(request, 405, "files are read with GET");
  HostEvents* events = host.events();
  if (!events) return respond_text(request, 404, "not found");
  ServedAsset asset = events->serve(path);
  // The file's bytes go to WebKit as they are: the bytes object owns the string from here on.
  auto* body = new std::string(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); },
      body);
  respond_bytes(request, asset.status, asset.headers, bytes);
}

base::Result<WebKitWebContext*, std::string> GtkHost::web_context(
    const std::filesystem::path& dir, const std::optional<std::string>& proxy) {
  if (auto it = contexts_.find(dir); it != contexts_.end()) {
    // One web context per folder: its windows must agree on what belongs to the context.
    if (it->second.proxy != proxy) {
      return base::unexpected("windows that share the web view profile `" + dir.string() +
                              "` must share its proxy too");
    }
    return it->second.context;
  }
  if (proxy && !g_uri_is_valid(proxy->c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return base::unexpected("the proxy `" + *proxy + "` is not a URL");
  }
  const std::filesystem::path data = dir / "data", cache = dir / "cache";
  // WebKit would make the folders itself, later, and only complain on its own output.
  for (const auto& folder : {data, cache}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
      return base::unexpected(
          "the web view profile folder `" + folder.string() +
          "` cannot be set up: " + (ec ? ec.message() : std::string("it is not a folder")));
    }
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  if (proxy) {
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy->c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // Cookies are kept only when told where.
  const std::string cookies = (data / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, scheme().c_str(), handle_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context (crypto.subtle, modules) whose fetches follow CORS like https.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme().c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme().c_str());
  contexts_.emplace(dir, Context{context, proxy});
  return context;
}

}  // namespace trellis::gtk::detail
