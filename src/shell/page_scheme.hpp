// The program's own scheme: every request the web view makes of the page's
// origin comes here on the main thread, which answers the page's files from the
// embedded table and never waits for a command; the door's paths go to the door.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace vesko::shell {

// The scheme's handler; `impl` is the App::Impl it was registered with.
void serve_scheme(WebKitURISchemeRequest* request, gpointer impl);

// Finishes `request` with `body` as a stream the web view reads in parts.
// `parts`, when given, is how many parts the answer this body begins has;
// `packed`, when given, how the body is compressed.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type, std::string body, size_t parts = 0,
                 const char* packed = nullptr);

}  // namespace vesko::shell
