/*
 * Checks lookup in a table of brotli-compressed files, first on a small hand-built table and then
 * on the one built into the program. A local helper compresses known text, and the fixture keeps
 * both the streams and the expected plain bytes. Exact lookup through get_asset must return the
 * decompressed bytes or nothing, while serve_asset may move on to fallback keys and reports which
 * key answered. The last test reads dist/ from disk and compares paths, contents and script hashes
 * with the built-in table, so dist/ has to exist before it runs.
 */
#include "lib/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace vesko {
namespace {

// `size` goes in as the capacity of `out` and comes back as the number of bytes written, so the
// final resize is what cuts off the unused zero bytes.
std::string brotli(std::string_view plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table whose entries show each fallback; "/bad" and "/truncated" hold
// streams that do not decompress.
class FixtureTable {
 public:
  FixtureTable() {
    // Larger than one 4 KiB buffer, so decompression runs over several chunks.
    std::string script(20000, 'x');
    for (size_t i = 0; i < script.size(); i += 7) script[i] = static_cast<char>('a' + i % 26);
    add("/index.html", brotli("<!doctype html>document"));
    add("/assets/index-Ab1.js", brotli(script));
    add("/assets/a-b.css", brotli("body{}"));
    add("/docs/index.html", brotli("docs index"));
    add("/bad", "\x1b\x03\x00\x00garbage that is not brotli");
    add("/bad.html", brotli("bad fallback"));
    std::string whole = brotli(script);
    add("/truncated", whole.substr(0, whole.size() / 2));
    // A complete stream followed by extra bytes. The tests expect this entry to be refused, so
    // decoding "x" correctly is not enough: the stream must end where the stored bytes end.
    add("/trailing", brotli("x") + "junk");
    plain_["/index.html"] = "<!doctype html>document";
    plain_["/assets/index-Ab1.js"] = script;
    plain_["/assets/a-b.css"] = "body{}";
    plain_["/docs/index.html"] = "docs index";
    plain_["/bad.html"] = "bad fallback";
    // Entries hold raw pointers into the strings of `stored_`, so they are built only after the
    // last add(). A later push_back could reallocate the vector and leave those pointers dangling.
    for (size_t i = 0; i < stored_.size(); ++i) {
      entries_.push_back({paths_[i], reinterpret_cast<const unsigned char*>(stored_[i].data()),
                          stored_[i].size()});
    }
    table_ = {entries_, {}};
  }
  const EmbeddedAssetTable& table() const { return table_; }
  // at() throws for a key with no recorded text, so an expected key must be one of those filled in
  // by the constructor.
  const std::string& plain(const std::string& key) { return plain_.at(key); }

 private:
  void add(std::string path, std::string stored) {
    paths_.push_back(std::move(path));
    stored_.push_back(std::move(stored));
  }
  std::vector<std::string> paths_, stored_;
  std::vector<EmbeddedAsset> entries_;
  std::map<std::string, std::string> plain_;
  EmbeddedAssetTable table_;
};

TEST(EmbeddedAssets, RequestPathsFollowTheFallbacks) {
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},      // ".html" appended
      {"/docs", "/docs/index.html", "text/html"},  // "/index.html" appended
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets", "/index.html", "text/html"},  // the last fallback
      {"/no/such/file.png", "/index.html", "text/html"},
      {"/assets/index-Ab1.js", "/assets/index-Ab1.js", "text/javascript"},
      {"/assets/a%2Db.css", "/assets/a-b.css", "text/css"},  // escapes decoded
      {"/assets%2fa-b.css", "/assets/a-b.css", "text/css"},
      {"/100%", "/index.html", "text/html"},  // a lone "%" stays as it is
      {"/bad", "/bad.html", "text/html"},     // corrupt entry: next fallback
      {"/truncated", "/index.html", "text/html"},
      {"/trailing", "/index.html", "text/html"},
  };
  FixtureTable fixture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The key is compared as well as the bytes, which shows which fallback answered. For example,
    // "/bad" has an entry of its own, yet the answer must carry the key "/bad.html" and that
    // entry's text.
    auto served = serve_asset(fixture.table(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->bytes, fixture.plain(c.key));
    EXPECT_EQ(served->content_type, c.type);
  }
}

TEST(EmbeddedAssets, ExactLookupGivesNoneForAbsentAndCorruptEntries) {
  FixtureTable fixture;
  EXPECT_EQ(get_asset(fixture.table(), "/docs/index.html"), "docs index");
  // serve_asset finds "/docs/index.html" for this same path; the exact lookup must not.
  EXPECT_FALSE(get_asset(fixture.table(), "/docs").has_value());
  EXPECT_FALSE(get_asset(fixture.table(), "/bad").has_value());
  EXPECT_FALSE(get_asset(fixture.table(), "/truncated").has_value());
  EXPECT_FALSE(get_asset(fixture.table(), "/trailing").has_value());
}

// The last fallback is an ordinary table entry, so without "/index.html" a request can end with no
// answer, while a direct match still works.
TEST(EmbeddedAssets, NothingAnswersWithoutTheDocument) {
  std::string stored = brotli("body{}");
  const EmbeddedAsset files[] = {
      {"/a.css", reinterpret_cast<const unsigned char*>(stored.data()), stored.size()}};
  EmbeddedAssetTable table{files, {}};
  EXPECT_FALSE(serve_asset(table, "/index.html").has_value());
  EXPECT_TRUE(serve_asset(table, "/a.css").has_value());
}

// Binary mode keeps line endings unchanged, as the bytes are hashed and compared. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // A 32-byte SHA-256 digest encodes to 44 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, so 64 bytes are enough. Its return value leaves out the NUL and becomes the
  // final length.
  std::string b64(64, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 digest, static_cast<int>(len))));
  return b64;
}

// The table built into the program holds exactly the files of dist/.
TEST(EmbeddedAssets, PageTableMatchesDist) {
  const std::filesystem::path dist = std::filesystem::path(VESKO_SOURCE_DIR) / "dist";
  ASSERT_TRUE(std::filesystem::is_regular_file(dist / "index.html"));
  std::map<std::string, std::string> files;
  std::vector<std::string> script_hashes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string() uses forward slashes on every platform, so dist/assets/a.js becomes
    // "/assets/a.js", the form of the table's paths.
    std::string key = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    files[key] = read_file(entry.path());
    if (entry.path().extension() == ".js") {
      script_hashes.push_back("'sha256-" + sha256_base64(files[key]) + "'");
    }
  }
  const EmbeddedAssetTable& table = page_assets();
  // Equal counts, together with the lookup of each table path below, show that no file is left
  // out, provided the table lists no path twice.
  ASSERT_EQ(table.files.size(), files.size());
  for (const EmbeddedAsset& a : table.files) {
    SCOPED_TRACE(std::string(a.path));
    auto it = files.find(std::string(a.path));
    ASSERT_NE(it, files.end());
    auto plain = get_asset(table, a.path);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(*plain == it->second) << "decompressed bytes differ from the file";
    // Compression may enlarge a small file, but by fewer than 64 bytes.
    EXPECT_LT(a.size, it->second.size() + 64);
  }
  // The page's script, the worker that reads and writes rekordbox XML, and the
  // worker's helper that gathers its answers.
  ASSERT_EQ(script_hashes.size(), 3u) << "the page, its worker and the worker's helper";
  // Directory iteration has no fixed order. Sorting here means the table must hold its hashes in
  // ascending order for the index-by-index comparison to pass.
  std::sort(script_hashes.begin(), script_hashes.end());
  ASSERT_EQ(table.script_hashes.size(), script_hashes.size());
  for (size_t i = 0; i < script_hashes.size(); ++i) {
    EXPECT_EQ(table.script_hashes[i], script_hashes[i]);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(table.script_hashes[i].size(), 53u);
  }

  auto doc = serve_asset(table, "");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->bytes, files.at("/index.html"));
}

}  // namespace
}  // namespace vesko
