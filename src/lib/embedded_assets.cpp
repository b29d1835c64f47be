/*
 * Serves files stored Brotli-compressed in a table inside the program. A URL path is normalised to
 * a key, the key is tried with a few endings, and the first candidate that is found and
 * decompresses is returned with a content type taken from its name. Nothing is cached, so each
 * request decompresses its file again.
 */
#include "lib/embedded_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace vesko {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text. "%2F" gives 2 * 16 + 15 = 47, a slash, whereas a
    // trailing "%2" is copied unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Returns nothing unless the whole entry is exactly one complete stream, so a damaged file is
// treated like an absent one. An entry of size 0 also gives nothing, as the decoder asks for input
// that does not exist.
std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  struct Free {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  constexpr size_t kChunk = 4096;
  std::array<uint8_t, kChunk> in_buf;
  std::array<uint8_t, kChunk> out_buf;
  std::string out;
  out.reserve(asset.size);
  size_t fed = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf.data();
  for (;;) {
    // Refills only once the decoder has used up the last chunk; after a request for more output,
    // next_in may still point at unread bytes. An entry of 10000 bytes is fed as 4096, 4096 and
    // 1808.
    if (avail_in == 0 && fed < asset.size) {
      size_t n = std::min(kChunk, asset.size - fed);
      std::copy(asset.brotli + fed, asset.brotli + fed + n, in_buf.begin());
      fed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    size_t avail_out = kChunk;
    uint8_t* next_out = out_buf.data();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Each round starts with an empty output buffer, so what was written must be saved before the
    // result is looked at, including the last piece on success.
    out.append(reinterpret_cast<const char*>(out_buf.data()), kChunk - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream's end mean the entry is not one clean stream.
        if (avail_in != 0 || fed != asset.size) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (fed == asset.size) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> get_asset(const EmbeddedAssetTable& table, std::string_view key) {
  for (const EmbeddedAsset& a : table.files) {
    if (a.path == key) return decompress(a);
  }
  return std::nullopt;
}

// Expects a path with a leading slash, since the first character is dropped and put back by the
// loop. "/" becomes "/index.html", and "/a//./b/" becomes "/a/b". Decoding comes before splitting,
// so an encoded slash separates parts as well.
std::string asset_key_for_path(std::string_view url_path) {
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = percent_decode(url_path);
  if (path.empty()) {
    path = "index.html";
  } else {
    path.erase(0, 1);
  }
  // Empty and "." parts name nothing, as in a file path.
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  // Reached when no part is left, as for "//".
  if (key.empty()) key = "/";
  return key;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view url_path) {
  std::string key = asset_key_for_path(url_path);
  // The order sets the priority: "/about" tries "/about", "/about.html", "/about/index.html" and
  // finally "/index.html". An unknown path therefore gets the start page, where the table has one,
  // instead of nothing.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (auto bytes = get_asset(table, candidate)) {
      // The type follows the file that was found, not the requested path, so "/about" served from
      // "/about.html" is sent as text/html.
      return ServedAsset{candidate, std::move(*bytes), content_type_for(candidate)};
    }
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},   {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".webp", "image/webp"},  {".jpg", "image/jpeg"},
  };
  // Each suffix includes its dot, so ".js" does not match a name ending in ".mjs" and the order of
  // the list does not matter. Case counts: "A.PNG" falls through to the generic type.
  for (const Type& t : kTypes) {
    if (ends_with(key, t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace vesko
