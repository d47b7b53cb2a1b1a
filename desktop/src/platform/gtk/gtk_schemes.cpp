/*
 * Serves two custom URI schemes inside WebKit. The asset scheme decodes the request path and
 * answers with the embedded files through asset_response. The command scheme first checks that the
 * request comes from the client's page, then gathers the command name and headers. It reads the
 * body in asynchronous 1 MiB chunks into a Call and hands that to the host's command dispatcher.
 * The reply may arrive on any thread and is carried to the main thread before WebKit is touched.
 * Both paths end in finish, which turns a SchemeResponse into a WebKit response.
 */
#include "platform/gtk/gtk_schemes.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "lib/app_identity.hpp"
#include "lib/scheme_responses.hpp"

namespace tovel::gtk {

namespace {

namespace id = identity;

GBytes* to_gbytes(Bytes bytes) {
  // The vector moves to the heap and GLib takes ownership without copying; the free func deletes
  // it when the last GBytes reference is dropped.
  auto* owned = new Bytes(std::move(bytes));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
}

void finish(WebKitURISchemeRequest* request, SchemeResponse answer) {
  // The size is read before the body is moved away.
  const auto size = static_cast<gint64>(answer.body.size());
  GBytes* bytes = to_gbytes(std::move(answer.body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so ours is dropped. The same goes for the
  // stream once the response holds it.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string content_type(answer.content_type());
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once explicit headers are set the page no longer sees the content type set above, so it is
  // repeated here.
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- the client's files ------------------------------------------------------------------------

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path is served as the root /.
  std::string path = raw_path != nullptr && *raw_path ? raw_path : "/";
  // Percent-escapes are decoded before lookup, so /a%20b asks for /a b. If decoding fails, the raw
  // path is kept.
  if (gchar* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = decoded;
    g_free(decoded);
  }
  auto answer = asset_response(host.description(), path);
  // When asset_response has no answer, WebKit gets a not-found load error.
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                        "This build of Tovel has no start page.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish(request, std::move(*answer));
}

// ---- the command bridge ------------------------------------------------------------------------

struct Call {
  Host* host;
  WebKitURISchemeRequest* request;
  std::string command;
  RequestHeaders headers;
  GInputStream* body_stream = nullptr;
  Bytes body;

  // The Call owns one reference on the request, taken in on_ipc_request, and, when set, the body
  // stream reference it took from WebKit.
  ~Call() {
    if (body_stream != nullptr) g_object_unref(body_stream);
    g_object_unref(request);
  }
};

void respond_on_main_thread(WebKitURISchemeRequest* request, Outcome outcome) {
  finish(request, command_response(std::move(outcome)));
}

void dispatch(std::unique_ptr<Call> call) {
  // The responder takes its own reference, because the Call and its reference go away when
  // dispatch returns, while the answer may come later.
  WebKitURISchemeRequest* request = call->request;
  g_object_ref(request);
  Respond respond = [request](Outcome outcome) {
    // Commands answer from worker threads too; WebKit must only be touched on the main thread.
    struct Pending {
      WebKitURISchemeRequest* request;
      Outcome outcome;
    };
    // Each outcome travels to the main context in a Pending record. Its destroy notify drops the
    // responder's request reference and frees the record.
    auto* p = new Pending{request, std::move(outcome)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          respond_on_main_thread(pending->request, std::move(pending->outcome));
          return G_SOURCE_REMOVE;
        },
        p,
        [](gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          g_object_unref(pending->request);
          delete pending;
        });
  };
  // The Call's fields move into the Invocation; the Call itself is destroyed when dispatch
  // returns.
  Host& host = *call->host;
  host.commands().dispatch(
      Invocation{std::move(call->command), std::move(call->body), std::move(call->headers)},
      std::move(respond));
}

void read_body(std::unique_ptr<Call> call);

void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes the Call back from GLib for the span of this callback. A read error answers with a
  // failure, an empty chunk marks the end of the stream and dispatches, and anything else is
  // appended before the next read starts.
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (chunk == nullptr) {
    g_error_free(error);
    respond_on_main_thread(call->request, failure("Tovel could not read that request."));
    return;
  }
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, &n));
  if (n == 0) {
    g_bytes_unref(chunk);
    dispatch(std::move(call));
    return;
  }
  call->body.insert(call->body.end(), p, p + n);
  g_bytes_unref(chunk);
  read_body(std::move(call));
}

void read_body(std::unique_ptr<Call> call) {
  GInputStream* stream = call->body_stream;
  // Reads up to 1u << 20 = 1048576 bytes at a time. The Call is released to GLib as callback data
  // and taken back in on_body_read.
  g_input_stream_read_bytes_async(stream, 1u << 20, G_PRIORITY_DEFAULT, nullptr, on_body_read,
                                  call.release());
}

// Commands are answered only for the client's own pages in our web view. Anything else that
// manages to load in the window gets nothing from the host.
std::optional<std::string> refusal(WebKitURISchemeRequest* request) {
  // The page's current URI, the Origin header and the HTTP method go to refuse_command. WebKit
  // values that are missing become empty strings, or no origin.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const gchar* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return refuse_command(uri != nullptr ? uri : "",
                        origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt,
                        method != nullptr ? method : "");
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  // This reference belongs to the Call and is dropped by its destructor, including when the
  // request is refused below.
  g_object_ref(request);
  auto call = std::make_unique<Call>();
  call->host = static_cast<Host*>(data);
  call->request = request;
  if (auto refused = refusal(request)) {
    respond_on_main_thread(request, failure(std::move(*refused)));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  call->command = command_name(path != nullptr ? path : "");
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) call->headers.add(name, value);
  }
  // With no body stream, the command dispatches at once with an empty body.
  call->body_stream = webkit_uri_scheme_request_get_http_body(request);
  if (call->body_stream == nullptr) {
    dispatch(std::move(call));
    return;
  }
  read_body(std::move(call));
}

}  // namespace

// Both schemes get &host as data with no destroy notify, so the Host must outlive the web context.
// Both are treated as secure. Only the command scheme is CORS-enabled, so pages from the asset
// scheme, a different origin, can call it.
void register_schemes(WebKitWebContext* context, Host& host) {
  const std::string assets(id::kAssetScheme);
  const std::string ipc(id::kIpcScheme);
  webkit_web_context_register_uri_scheme(context, assets.c_str(), on_asset_request, &host, nullptr);
  webkit_web_context_register_uri_scheme(context, ipc.c_str(), on_ipc_request, &host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, assets.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
}

}  // namespace tovel::gtk
