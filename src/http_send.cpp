/*
 * Sends one HTTP request per call on a pooled libcurl easy handle, blocking the calling thread
 * until the answer ends, fails or the time-out expires. The header callback records only the final
 * status and ends the transfer after the headers of any non-2xx answer, which send then returns as
 * an answer with an empty body rather than as an error. Handles are reset when taken, and lose
 * their pointers into the call's frame before they go back.
 */
#include "http_send.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace http_send {

namespace {

// At most this many idle handles are kept; give_back destroys any handle beyond it, together with
// its cached connections.
constexpr std::size_t kMaxIdleHandles = 8;

void global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok) {
    std::fputs("HTTP client configuration is static and valid\n", stderr);
    std::abort();
  }
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Filled by the two callbacks through the user pointer; status is that of the last status line
// seen, so an interim 1xx is replaced by the final one.
struct Transfer {
  unsigned status = 0;
  bool headers_done = false;
  bool stopped_after_headers = false;  // a non-2xx answer, ended on purpose before its body
  std::string body;
};

// Reads the three characters after the first space: "HTTP/1.1 204 No Content" gives 204; a short
// line or a non-digit there gives 0, which on_header treats as non-2xx.
unsigned parse_status_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  unsigned code = 0;
  for (char c : line.substr(sp + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.headers_done) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.status = parse_status_line(line);
    return n;
  }
  // curl hands each header line over with its line ending, so a bare line ending is the blank line
  // that closes a header block.
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 100 && t.status < 200) return n;  // interim answer; the final one follows
    t.headers_done = true;
    if (t.status < 200 || t.status > 299) {
      // Returning fewer bytes than given makes curl stop with CURLE_WRITE_ERROR, which send
      // accepts when this flag is set.
      t.stopped_after_headers = true;
      return 0;  // its body is never read
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.body.append(data, size * count);
  return size * count;
}

// Passes tab and every byte from 32 up except 127, so CR, LF and the other control characters
// fail.
bool safe_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

// timed_out is set only for CURLE_OPERATION_TIMEDOUT; the detail, with trailing newlines cut, is
// added only when it differs from curl's own text.
Error client_error(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string_view d(detail);
    while (!d.empty() && d.back() == '\n') d.remove_suffix(1);
    if (!d.empty() && d != text) {
      text += ": ";
      text += d;
    }
  }
  return {code == CURLE_OPERATION_TIMEDOUT, std::move(text)};
}

}  // namespace

// Idle easy handles keep their connection caches, so a later request may reuse a connection.
class Client::Pool {
 public:
  // Returns a null handle when the pool is empty and curl_easy_init fails; send turns that into an
  // error.
  Easy take() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        Easy e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }
  void give_back(Easy e) {
    std::lock_guard lock(m_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(e));
  }

 private:
  std::mutex m_;
  std::vector<Easy> idle_;
};

Client::Client(core::Duration timeout) : pool_(std::make_unique<Pool>()) {
  global_init();
  // curl reads 0 as "no time-out", so the shortest is 1 ms.
  const std::uint64_t ms = timeout.secs > static_cast<std::uint64_t>(LONG_MAX / 1000)
                               ? static_cast<std::uint64_t>(LONG_MAX)
                               : timeout.secs * 1000 + timeout.nanos / 1'000'000;
  timeout_ms_ = static_cast<long>(std::max<std::uint64_t>(ms, 1));
}

Client::~Client() = default;

core::Result<Answer, Error> Client::send(const Request& request) const {
  Slist headers;
  // curl_slist_append returns the head of the grown list, which may be the old head itself;
  // releasing first keeps reset from freeing the list that l belongs to.
  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return false;
    headers.release();
    headers.reset(l);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would smuggle in further headers; refuse rather than send without it.
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value))
      return core::unexpected(Error{false, "a request header holds a control character"});
    if (!append(name + ": " + value)) return core::unexpected(Error{false, "out of memory"});
  }
  // No "Expect: 100-continue" round trip before a larger body.
  if (!append("Expect:")) return core::unexpected(Error{false, "out of memory"});

  Easy e = pool_->take();
  if (!e) return core::unexpected(Error{false, "could not create an HTTP handle"});
  curl_easy_reset(e.get());

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e.get(), opt, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  // Any method other than "POST" is sent as a GET. A POST without a body sends an empty one taken
  // from a literal.
  if (request.method == "POST") {
    // curl reads the body from here during the transfer; it is not copied.
    std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip, deflate, br");
  set(CURLOPT_TIMEOUT_MS, timeout_ms_);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (!ok) return core::unexpected(Error{false, "could not configure the HTTP handle"});

  CURLcode result = curl_easy_perform(e.get());
  // The handle goes back without pointers into this frame.
  curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, nullptr);
  pool_->give_back(std::move(e));

  // A non-2xx answer ended by on_header surfaces as CURLE_WRITE_ERROR; a 404, for instance, comes
  // back as Answer{404, ""}.
  if (result != CURLE_OK && !(t.stopped_after_headers && result == CURLE_WRITE_ERROR))
    return core::unexpected(client_error(result, errbuf));
  return Answer{t.status, std::move(t.body)};
}

}  // namespace http_send
