// Packing for the command door: a text in gzip's form and back, through GLib's
// zlib converters. Pure and for any thread; the door runs it beside the main
// loop, since a collection's text takes a while.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesko::shell {

// `text` in gzip's form, made at zlib's quickest level: the bytes it saves
// crossing cost far more than the time it takes. Nullopt if zlib fails.
std::optional<std::string> gzipped(std::string_view text);

// The text a gzip body holds; nullopt if it is not gzip or is cut short.
std::optional<std::string> gunzipped(std::string_view packed);

}  // namespace vesko::shell
