/*
 * Downloads one HTTPS resource with libcurl, either into a string or piece by piece into the
 * caller's sink. The fetch sets up a curl handle and a state record on its stack, which curl hands
 * back to the body and progress callbacks. A callback that stops the transfer notes its reason in
 * that record, and once curl returns the fetch turns the reason or curl's own code into an error
 * text.
 */
#include "update/https_fetch.hpp"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace vesko::update {

namespace {

// curl's global set-up must be done once before handles are used; call_once makes concurrent first
// fetches wait for it.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The flags are needed because curl reports a callback's refusal just as a write error or an
// abort, without the reason.
struct Transfer {
  CURL* curl = nullptr;
  const FetchOptions* options = nullptr;
  std::string body;
  bool started = false;
  bool over_cap = false;
  bool sink_failed = false;
  bool past_deadline = false;
  uint64_t received = 0;
  long refused_status = 0;  // a non-2xx status seen before the body
  std::chrono::steady_clock::time_point began;
  long deadline_ms = 0;  // 0: none
};

// Runs on_start at most once, before the first chunk is delivered. curl gives -1 for an undeclared
// length, which is passed on as no value.
void start(Transfer& t) {
  if (t.started) return;
  t.started = true;
  if (!t.options->on_start) return;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.options->on_start(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length))
                                  : std::nullopt);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Checked before anything is kept, so the body of an error page does not reach the sink or the
  // string.
  if (status < 200 || status > 299) {
    t.refused_status = status;
    return CURL_WRITEFUNC_ERROR;
  }
  // Counts the bytes that really arrive, which also covers a response that declares no length. A
  // chunk that would cross the limit is refused whole.
  if (t.received + n > t.options->limits.max_bytes) {
    t.over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  start(t);
  t.received += n;
  if (t.options->sink) {
    if (!t.options->sink(std::string_view(data, n))) {
      t.sink_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t.body.append(data, n);
  }
  if (t.options->on_chunk && n > 0) t.options->on_chunk(n);
  return n;
}

// Called by curl at least once a second, data or not: ends a transfer past its deadline.
int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // curl reports a total of 0 while the size is unknown, so the deadline can change once the
  // length is known. The value last used is kept for the error text.
  long deadline = transfer_deadline_ms(
      t.options->limits,
      total > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
  if (deadline == 0) return 0;
  t.deadline_ms = deadline;
  auto elapsed = std::chrono::steady_clock::now() - t.began;
  if (elapsed < std::chrono::milliseconds(deadline)) return 0;
  t.past_deadline = true;
  return 1;
}

bool https_url(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

long transfer_deadline_ms(const FetchLimits& limits, std::optional<uint64_t> length) {
  // Zero here switches the deadline off, even when the length is known.
  if (limits.deadline_unknown_ms == 0) return 0;
  if (!length || limits.deadline_bytes_per_s == 0) return limits.deadline_unknown_ms;
  // Whole seconds and the remainder are converted apart, so that a large length is not multiplied
  // by 1000 before the division. 2500 bytes at 1000 per second give 2000 + 500 = 2500 ms, added to
  // the base.
  uint64_t ms = *length / limits.deadline_bytes_per_s * 1000 +
                *length % limits.deadline_bytes_per_s * 1000 / limits.deadline_bytes_per_s;
  uint64_t total = static_cast<uint64_t>(limits.deadline_base_ms) + ms;
  constexpr uint64_t kMax = 1ull << 40;
  return static_cast<long>(total < kMax ? total : kMax);
}

Result<std::string> fetch_https(const std::string& url, const std::string& what,
                                const FetchOptions& options) {
  if (!https_url(url)) return Err("refusing " + url + ": updates are fetched over HTTPS only");
  init_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return Err("cannot start a download");
  Transfer t;
  t.curl = curl;
  t.options = &options;
  // curl writes its detail text here during the transfer, so the buffer has to outlive the handle.
  char error[CURL_ERROR_SIZE] = "";
  const FetchLimits& lim = options.limits;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so the protocol limit must cover them too; a hop to plain HTTP ends as
  // CURLE_UNSUPPORTED_PROTOCOL below.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // runs on worker threads
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, lim.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, lim.total_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, lim.stall_bytes_per_s);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, lim.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lim.max_bytes));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (!options.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  t.began = std::chrono::steady_clock::now();
  if (lim.deadline_unknown_ms > 0) {
    // curl leaves progress calls off by default, and without this on_progress would not run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A refusal with an empty body does not go through on_body, so the status is tested again here.
  if (code == CURLE_OK && (status < 200 || status > 299)) t.refused_status = status;
  if (code == CURLE_OK && !t.refused_status) start(t);  // an empty body still starts
  curl_easy_cleanup(curl);

  const std::string limit_text =
      what + " is larger than the limit of " + std::to_string(lim.max_bytes) + " bytes";
  // The noted reasons come before curl's code, which would otherwise give a vaguer message.
  if (t.refused_status) {
    return Err("the server answered HTTP " + std::to_string(t.refused_status) + " for " + what);
  }
  if (t.over_cap || code == CURLE_FILESIZE_EXCEEDED) return Err(limit_text);
  if (t.sink_failed) return Err(options.sink_error ? options.sink_error() : "cannot keep " + what);
  if (t.past_deadline) {
    return Err(what + " did not arrive within its deadline of " +
               std::to_string((t.deadline_ms + 999) / 1000) + " s");
  }
  switch (code) {
    case CURLE_OK:
      return std::move(t.body);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Err("refused a redirect away from HTTPS for " + what);
    case CURLE_OPERATION_TIMEDOUT:  // a stall or a time-out; curl's text says which
      return Err(what + " timed out: " + error);
    default:
      return Err("cannot download " + what + ": " +
                 (error[0] ? std::string(error) : curl_easy_strerror(code)));
  }
}

}  // namespace vesko::update
