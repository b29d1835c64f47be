/*
 * Answers requests on the page's scheme: the door's three paths are passed on, and other paths are
 * looked up among the embedded assets. An asset found is finished through the same helper that
 * builds a response from a status, a body and optional headers; one not found ends the request
 * with an error.
 */
#include "shell/page_scheme.hpp"

#include "shell/app_impl.hpp"
#include "shell/command_door.hpp"

namespace vesko::shell {

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type, std::string body, size_t parts,
                 const char* packed) {
  // Read before the move below, which leaves `body` without its text.
  const gsize size = body.size();
  auto* owned = new std::string(std::move(body));
  // The text is handed over without a copy: the bytes own the heap string and delete it when their
  // last reference goes, which may be long after this function returns, as the stream is read
  // later.
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // With 3 parts the header says "3"; with 0 parts and no packing the response gets no extra
  // headers.
  if (parts > 0 || packed) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (parts > 0) {
      soup_message_headers_append(headers, kAnswerPartsHeader, std::to_string(parts).c_str());
    }
    if (packed) soup_message_headers_append(headers, kPackedHeader, packed);
    // The response takes over `headers`, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; the request keeps what it still has to read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view at = path ? path : "";
  if (at == kCommandPath || at == kCommandPartPath || at == kCommandAnswerPath) {
    serve_command(*self, request, at);
    return;
  }
  auto asset = serve_asset(*self->context.assets, path ? path : "");
  if (!asset) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with(request, 200, "OK", std::string(asset->content_type), std::move(asset->bytes));
}

}  // namespace vesko::shell
