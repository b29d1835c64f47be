// The waveform blobs on their way to the page. Even first byte: the rest is
// split into two stored values of any SQLite type, as a damaged or foreign
// library may hold them; `track_waveform` answers the blobs byte for byte or
// null. Odd: the rest is a deck's stereo samples (rate from the first four
// bytes), from which the blobs are computed, stored and read back.
#include "waveform/waveform.hpp"

#include <cmath>
#include <cstring>

#include "fuzz_support.hpp"

using namespace vesko;

namespace {

// Decodes padded base64 apart from the code under test, six bits per character, giving out a byte
// once eight are waiting. "TWE=" goes: T leaves 6 bits, W makes 12 and yields 'M' with 4 left, E
// makes 10 and yields 'a' with 2 left, and '=' ends it.
std::string decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) fuzz::fault("base64 length", std::to_string(text.size()));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) fuzz::fault("base64 character", std::string(1, c));
    // `acc` is not cleared between bytes: the unsigned shift drops old bits off the top, and at
    // most 12 low bits are still waiting to be used.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Kind 0 blob, 1 text, 2 null, 3 integer, 4 real.
void bind_as(Stmt& s, int idx, int kind, std::string_view bytes) {
  switch (kind % 5) {
    case 0:
      s.bind_blob(idx, bytes.data(), bytes.size());
      break;
    case 1:
      s.bind(idx, bytes);
      break;
    case 2:
      s.bind_null(idx);
      break;
    case 3:
      // The numeric kinds have no use for the bytes themselves, so the length stands in and the
      // value still varies with the input.
      s.bind(idx, static_cast<int64_t>(bytes.size()));
      break;
    default:
      s.bind(idx, static_cast<double>(bytes.size()) / 3.0);
      break;
  }
}

// Puts the two values in the analysis row of track 1. The track goes in first because that row
// names it, and OR IGNORE lets a track 1 that is already there stand.
void store(Db& db, int lo_kind, std::string_view lo, int hi_kind, std::string_view hi) {
  auto guard = db.lock();
  if (!guard.ok()) fuzz::fault("lock", guard.error());
  auto& conn = guard->conn();
  if (auto r = conn.exec("INSERT OR IGNORE INTO track(id, title, duration_ms, added_at, "
                         "updated_at, updated_by) VALUES (1, 'fuzz', 1000, 1, 1, 'import')");
      !r.ok())
    fuzz::fault("track", r.error());
  auto s = conn.prepare_uncached(
      "INSERT OR REPLACE INTO analysis(track_id, waveform_lo, waveform_hi, analyzer_ver, "
      "analyzed_at) VALUES (1, ?1, ?2, 'fuzz', 1)");
  if (!s.ok()) fuzz::fault("analysis", s.error());
  bind_as(*s, 1, lo_kind, lo);
  bind_as(*s, 2, hi_kind, hi);
  if (auto r = s->run(); !r.ok()) fuzz::fault("analysis", r.error());
}

// `blobs` is true only when both values were stored as blobs; a single value of another type must
// turn the whole answer into null.
void expect_answer(Db& db, bool blobs, std::string_view lo, std::string_view hi) {
  auto view = track_waveform(db, 1);
  if (!view.ok()) fuzz::fault("track_waveform", view.error());
  if (!blobs) {
    if (view->has_value()) fuzz::fault("track_waveform", "answered a value that is not a blob");
    return;
  }
  // An empty blob still counts as a blob: a split of 0 must be answered, with an overview that
  // decodes to nothing.
  if (!view->has_value()) fuzz::fault("track_waveform", "answered null for two blobs");
  if (decode_base64((*view)->overview) != lo) fuzz::fault("overview does not round-trip");
  if (decode_base64((*view)->detail) != hi) fuzz::fault("detail does not round-trip");
  std::string out;
  JsonWriter w(out);
  write_json(w, **view);
  if (!parse_json(out).ok()) fuzz::fault("answer is not JSON", out);
}

// The view shares the vector's memory, so the blob must outlive it.
std::string_view as_text(const std::vector<uint8_t>& blob) {
  return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchLibrary library(500);
  if (size < 2) return 0;
  auto db = library.next();
  if ((data[0] & 1) == 0) {
    const std::string_view rest = fuzz::text_of(data + 2, size - 2);
    // The first value gets at most 255 bytes, and no more than there are: with 10 bytes left and a
    // split byte of 200, it takes all 10 and the second is empty.
    const size_t split = std::min<size_t>(rest.size(), data[1]);
    // Both kinds come from the first byte and share its upper bits. For 82, 82 >> 1 is 41, giving
    // kind 1 (text), and 82 >> 4 is 5, giving kind 0 (blob), so null is expected.
    const int lo_kind = (data[0] >> 1) % 5;
    const int hi_kind = (data[0] >> 4) % 5;
    const std::string_view lo = rest.substr(0, split), hi = rest.substr(split);
    store(*db, lo_kind, lo, hi_kind, hi);
    expect_answer(*db, lo_kind == 0 && hi_kind == 0, lo, hi);
    return 0;
  }
  if (size < 5) return 0;
  uint32_t rate = 0;
  // Copied, not cast, because `data + 1` need not be aligned for a 32-bit read. Any rate may come
  // out, zero included.
  std::memcpy(&rate, data + 1, 4);
  // Bytes short of a whole float are dropped: an input of 16 bytes leaves 11, so two samples and 3
  // unused bytes. The samples may be NaN or infinite.
  std::vector<float> samples((size - 5) / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), data + 5, samples.size() * sizeof(float));
  auto bands = compute_waveform(samples, rate);
  // Refusing the samples or the rate is a valid outcome; the checks below hold only for a waveform
  // that was computed.
  if (!bands.ok()) return 0;
  if (bands->overview.size() > 2000) fuzz::fault("overview longer than 2000 points");
  if (bands->overview.empty() || bands->detail.empty()) fuzz::fault("an empty waveform");
  const auto lo = encode_waveform_blob(bands->overview);
  const auto hi = encode_waveform_blob(bands->detail);
  store(*db, 0, as_text(lo), 0, as_text(hi));
  expect_answer(*db, true, as_text(lo), as_text(hi));
  return 0;
}
