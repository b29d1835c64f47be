// One HTTPS download with libcurl, bounded so that no server can hang or flood
// the program: HTTPS only (redirects included), certificates verified, a size
// cap, a connect time-out, a stall limit, an overall time-out and a deadline that
// grows with the announced length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace vesko::update {

struct FetchLimits {
  uint64_t max_bytes = 0;
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 0;  // 0: none, the stall limit alone bounds the transfer
  // Below `stall_bytes_per_s` for `stall_seconds` in a row counts as stalled.
  long stall_bytes_per_s = 1;
  long stall_seconds = 30;
  // The whole transfer's deadline: `deadline_base_ms` plus the announced length at
  // `deadline_bytes_per_s`, or `deadline_unknown_ms` while no length is known.
  // 0 in `deadline_unknown_ms`: no deadline.
  long deadline_base_ms = 0;
  uint64_t deadline_bytes_per_s = 0;
  long deadline_unknown_ms = 0;
};

// The deadline in milliseconds for a body of `length` bytes (none: unannounced);
// 0 when the limits set none.
long transfer_deadline_ms(const FetchLimits& limits, std::optional<uint64_t> length);

struct FetchOptions {
  FetchLimits limits;
  std::string ca_file;  // empty: the system's certificate store
  std::string user_agent;
  // Once the answer's headers are in, with the body's length when the server gave it.
  std::function<void(std::optional<uint64_t>)> on_start;
  // Per received chunk of the body.
  std::function<void(size_t)> on_chunk;
  // When set, the body goes here chunk by chunk instead of into the answer, which
  // is then empty. A false return ends the transfer with `sink_error`.
  std::function<bool(std::string_view)> sink;
  std::function<std::string()> sink_error;
};

// The body of a 2xx answer. Errors: "refusing {url}: updates are fetched over
// HTTPS only", "refused a redirect away from HTTPS", "{what} is larger than the
// limit of {n} bytes", "{what} timed out: {how}" (stalled or too slow), "{what}
// did not arrive within its deadline of {n} s", "the
// server answered HTTP {code} for {what}", or the transfer's own error. `what` names the
// resource in these texts.
Result<std::string> fetch_https(const std::string& url, const std::string& what,
                                const FetchOptions& options);

}  // namespace vesko::update
