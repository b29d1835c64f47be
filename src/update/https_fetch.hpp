// One HTTPS download with libcurl, bounded so that no server can hang or flood
// the program: HTTPS only (redirects included), certificates verified, a size
// cap, a connect time-out, a stall limit and an overall time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/result.hpp"

namespace vesko::update {

struct FetchLimits {
  uint64_t max_bytes = 0;
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 0;  // 0: none, the stall limit alone bounds the transfer
  // Below `stall_bytes_per_s` for `stall_seconds` in a row counts as stalled.
  long stall_bytes_per_s = 1;
  long stall_seconds = 30;
};

struct FetchOptions {
  FetchLimits limits;
  std::string ca_file;  // empty: the system's certificate store
  std::string user_agent;
  // Once the answer's headers are in, with the body's length when the server gave it.
  std::function<void(std::optional<uint64_t>)> on_start;
  // Per received chunk of the body.
  std::function<void(size_t)> on_chunk;
};

// The body of a 2xx answer. Errors: "refusing {url}: updates are fetched over
// HTTPS only", "refused a redirect away from HTTPS", "{what} is larger than the
// limit of {n} bytes", "{what} timed out: {how}" (stalled or too slow), "the
// server answered HTTP {code} for {what}", or the transfer's own error. `what` names the
// resource in these texts.
Result<std::string> fetch_https(const std::string& url, const std::string& what,
                                const FetchOptions& options);

}  // namespace vesko::update
