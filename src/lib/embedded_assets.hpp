// The built page, compiled into the program: each file of dist/ as one Brotli
// stream keyed by its URL path, and the hash of the page script beside them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesko {

struct EmbeddedAsset {
  std::string_view path;        // "/" followed by the file's path under dist/
  const unsigned char* brotli;  // one complete Brotli stream, no framing
  size_t size;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> files;
  // "'sha256-<base64>'" of each plain page script.
  std::span<const std::string_view> script_hashes;
};

// The page built into this program (generated from dist/ at build time).
const EmbeddedAssetTable& page_assets();

// The plain bytes of the file at exactly `key`, freshly decompressed; none when
// the key is absent or its stream does not decompress.
std::optional<std::string> get_asset(const EmbeddedAssetTable& table, std::string_view key);

// The table key a request path names: one trailing "/" dropped, percent-escapes
// decoded, "index.html" for the empty path, then "/" and the path's parts.
std::string asset_key_for_path(std::string_view url_path);

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string bytes;
  std::string_view content_type;
};

// Answers a request path of the page's origin: the key, then the key with
// ".html", then with "/index.html", and finally "/index.html". None only when
// even the document is missing.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view url_path);

// The MIME type of a table key, from its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace vesko
