#include "commands/search.hpp"

#include <vector>

#include "commands/track_keys.hpp"
#include "commands/utf8.hpp"

namespace vesko {

namespace {

// Candidates for paging: (id, title) of every live match. The whole-library
// list scans the table itself: walking the live-track index instead would
// look every row up again.
constexpr const char* kMatchCandidates =
    "SELECT t.id, t.title FROM track_fts f JOIN track t ON t.id=f.rowid "
    "WHERE track_fts MATCH ?1 AND t.deleted_at IS NULL";
constexpr const char* kMatchIds = "SELECT rowid FROM track_fts WHERE track_fts MATCH ?1";
constexpr const char* kAllCandidates =
    "SELECT t.id, t.title FROM track t NOT INDEXED WHERE t.deleted_at IS NULL";

// The text split at white space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode_utf8_at(s, i, len);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  auto parts = split_white_space(s);
  if (parts.empty()) return {};
  const char* begin = parts.front().data();
  const char* end = parts.back().data() + parts.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::string without_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

// On failure `code` is the database's result code for it.
Result<TrackPage> run_search(Connection& conn, const std::optional<std::string>& match,
                             const std::optional<KeysetCursor>& after, int64_t page_size,
                             int& code) {
  // The kept copy of titles first; the statements themselves inside a transaction.
  {
    std::optional<Stmt> ids;
    if (match) {
      auto s = conn.prepare(kMatchIds);
      if (!s.ok()) {
        code = sqlite3_errcode(conn.raw());
        return std::move(s).take_error();
      }
      s->bind(1, *match);
      ids.emplace(std::move(s.value()));
    }
    auto page = page_live_tracks(conn, ids ? &*ids : nullptr, after, page_size);
    if (page) {
      code = page->ok() ? SQLITE_OK : sqlite3_errcode(conn.raw());
      return std::move(*page);
    }
  }
  auto candidates = conn.prepare(match ? kMatchCandidates : kAllCandidates);
  if (!candidates.ok()) {
    code = sqlite3_errcode(conn.raw());
    return std::move(candidates).take_error();
  }
  if (match) candidates->bind(1, *match);
  auto page = page_track_list(conn, *candidates, after, page_size);
  code = page.ok() ? SQLITE_OK : sqlite3_errcode(conn.raw());
  return page;
}

}  // namespace

std::optional<std::string> search_match_text(std::string_view query) {
  std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return std::nullopt;
  return without_quotes(trimmed) + "*";
}

std::optional<std::string> quoted_match_text(std::string_view query) {
  std::string bare = without_quotes(trim_white_space(query));
  auto terms = split_white_space(bare);
  if (terms.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ' ';
    out += '"';
    // FTS5 ends an expression at a NUL, while its tokenizer splits text at one
    // as at a space: a space carries it inside the quotes.
    for (char c : terms[i]) out += c == '\0' ? ' ' : c;
    out += '"';
  }
  out += '*';
  return out;
}

Result<TrackPage> search_tracks(Db& db, const std::string& query,
                                const std::optional<std::string>& after_title,
                                std::optional<int64_t> after_id, std::optional<int64_t> limit) {
  auto guard = db.lock();
  if (!guard.ok()) return std::move(guard).take_error();
  Connection& conn = guard->conn();
  const int64_t page_size = page_size_for(limit);
  const auto after = keyset_cursor(after_title, after_id);
  const auto match = search_match_text(query);

  int code = SQLITE_OK;
  auto page = run_search(conn, match, after, page_size, code);
  if (page.ok() || !match) return page;
  // FTS5 refuses texts like "AC/DC" or "don't" as expressions (a plain
  // SQLITE_ERROR, not a fault of the database): search them as quoted terms.
  if ((code & 0xFF) != SQLITE_ERROR) return page;
  auto quoted = quoted_match_text(query);
  if (!quoted) return page;
  return run_search(conn, quoted, after, page_size, code);
}

void read_ahead_for_search(Db& db) {
  auto guard = db.lock();
  if (!guard.ok()) return;
  (void)page_live_tracks(guard->conn(), nullptr, std::nullopt, 1);
}

}  // namespace vesko
