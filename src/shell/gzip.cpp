/*
 * Runs a whole text through one of GLib's zlib converters in a single loop. Packing and unpacking
 * differ only in the converter they make and in their first guess at the output's size; the loop
 * grows the buffer when that guess falls short. Each call makes its own converter and shares no
 * state.
 */
#include "shell/gzip.hpp"

#include <gio/gio.h>

namespace vesko::shell {

namespace {

// `input` through `converter` whole, into room for `room` bytes to begin with.
std::optional<std::string> converted(GConverter* converter, std::string_view input, size_t room) {
  std::string out(room, '\0');
  size_t read_at = 0;
  size_t wrote_at = 0;
  for (;;) {
    gsize read = 0;
    gsize wrote = 0;
    GError* error = nullptr;
    // The input is all here, so the converter is told to finish: a body cut short then ends in an
    // error instead of a wait for more.
    GConverterResult result = g_converter_convert(
        converter, input.data() + read_at, input.size() - read_at, out.data() + wrote_at,
        out.size() - wrote_at, G_CONVERTER_INPUT_AT_END, &read, &wrote, &error);
    read_at += read;
    wrote_at += wrote;
    if (result == G_CONVERTER_FINISHED) {
      out.resize(wrote_at);
      return out;
    }
    if (result == G_CONVERTER_ERROR) {
      const bool short_of_room = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
      g_error_free(error);
      if (!short_of_room) return std::nullopt;
    }
    // Doubling may move the buffer, so the write position is kept as an offset and the pointer
    // worked out anew each pass.
    if (result == G_CONVERTER_ERROR || out.size() - wrote_at < 4096) out.resize(out.size() * 2);
  }
}

}  // namespace

std::optional<std::string> gzipped(std::string_view text) {
  GZlibCompressor* zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 1);
  // 80000 bytes of text start with room for 80000 + 10000 + 1024 = 91024.
  std::optional<std::string> out =
      converted(G_CONVERTER(zlib), text, text.size() + text.size() / 8 + 1024);
  g_object_unref(zlib);
  return out;
}

std::optional<std::string> gunzipped(std::string_view packed) {
  GZlibDecompressor* zlib = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  std::optional<std::string> out = converted(G_CONVERTER(zlib), packed, packed.size() * 8 + 1024);
  g_object_unref(zlib);
  return out;
}

}  // namespace vesko::shell
