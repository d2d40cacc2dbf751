#include "http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace http_get {

namespace {

// Asked for explicitly so that exactly these encodings are offered; curl decodes them all.
constexpr const char* kAcceptEncoding = "gzip, deflate, br";
constexpr std::size_t kMaxIdleHandles = 16;

[[noreturn]] void config_failure() {
  std::fputs("HTTP client configuration is static and valid\n", stderr);
  std::abort();
}

void global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok) config_failure();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks learn during one transfer.
struct Transfer {
  std::size_t limit = 0;
  unsigned status = 0;
  bool headers_done = false;
  bool stopped_after_headers = false;  // we ended it on purpose once the headers were in
  bool too_large = false;
  Headers::Fields headers;
  std::string body;
  std::atomic<bool> aborted{false};
};

unsigned parse_status_line(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  auto rest = line.substr(sp + 1);
  unsigned code = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  if (ec != std::errc() || p != rest.data() + 3) return 0;
  return code;
}

// A declared length is usable only for an unencoded body: curl counts what it hands us
// after decoding, which a compressed answer's Content-Length does not describe.
const std::string* find_field(const Headers::Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::optional<std::uint64_t> declared_length(const Headers::Fields& fields) {
  if (auto enc = find_field(fields, "content-encoding");
      enc && !enc->empty() && !iequals(*enc, "identity"))
    return std::nullopt;
  auto len = find_field(fields, "content-length");
  if (!len || len->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
  if (ec != std::errc() || p != len->data() + len->size()) return std::nullopt;
  return n;
}

// Returns the bytes taken; anything else makes curl end the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.headers_done) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer, interim or final
    t.status = parse_status_line(line);
    t.headers.clear();
    return n;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return n;  // interim answer; the final one follows
    t.headers_done = true;
    if (t.status == 304) return n;  // has no body; letting it finish keeps the connection
    if (t.status < 200 || t.status > 299) {
      t.stopped_after_headers = true;
      return 0;
    }
    if (auto len = declared_length(t.headers)) {
      if (*len > t.limit) {
        t.too_large = true;
        return 0;
      }
      t.body.reserve(static_cast<std::size_t>(*len));
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!t.headers.empty()) {
      auto& last = t.headers.back().second;
      last += ' ';
      last += trim_blanks(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so no more than the limit is ever held.
  if (n > t.limit - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

bool safe_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

Error client_error(CURLcode code, const char* detail) {
  if (code == CURLE_OPERATION_TIMEDOUT) return {Error::Kind::Timeout, curl_easy_strerror(code)};
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string_view d(detail);
    while (!d.empty() && d.back() == '\n') d.remove_suffix(1);
    if (!d.empty() && d != text) {
      text += ": ";
      text += d;
    }
  }
  return {Error::Kind::Client, std::move(text)};
}

}  // namespace

const std::string* Headers::find(std::string_view name) const { return find_field(fields_, name); }

// One easy handle with the multi handle that drives it. The multi handle keeps the
// connection cache, so a handle taken from the pool may reuse an open connection.
struct Client::Handle {
  Multi multi;
  Easy easy;
};

class Client::Pool {
 public:
  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi.reset(curl_multi_init());
    h->easy.reset(curl_easy_init());
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }
  void give_back(std::unique_ptr<Handle> h) {
    std::lock_guard lock(m_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

Client::Client(std::string user_agent, core::Duration timeout)
    : user_agent_(std::move(user_agent)), pool_(std::make_unique<Pool>()) {
  global_init();
  // curl reads 0 as "no time-out", so the shortest is 1 ms.
  const std::uint64_t ms = timeout.secs > static_cast<std::uint64_t>(LONG_MAX / 1000)
                               ? static_cast<std::uint64_t>(LONG_MAX)
                               : timeout.secs * 1000 + timeout.nanos / 1'000'000;
  timeout_ms_ = static_cast<long>(std::max<std::uint64_t>(ms, 1));
}

Client::~Client() = default;

core::Result<Answer, Error> Client::get(const Request& request,
                                        const larkspindle::shutdown::ShutdownToken& stop) const {
  const Error aborted{Error::Kind::Aborted, "request cancelled"};
  if (stop.cancelled()) return core::unexpected(aborted);

  auto handle = pool_->take();
  if (!handle) return core::unexpected(Error{Error::Kind::Client, "could not create an HTTP handle"});
  CURL* e = handle->easy.get();
  CURLM* m = handle->multi.get();
  curl_easy_reset(e);

  Transfer t;
  t.limit = request.body_limit;
  char errbuf[CURL_ERROR_SIZE] = {};

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // A value with a line break would smuggle in further headers; such values are not sent.
    if (!safe_header_value(name) || !safe_header_value(value)) continue;
    std::string line = name + ": " + value;
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return core::unexpected(Error{Error::Kind::Client, "out of memory"});
    headers.release();
    headers.reset(l);
  }

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);  // the address is already normalised
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, user_agent_.c_str());
  set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  set(CURLOPT_TIMEOUT_MS, timeout_ms_);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (!ok) return core::unexpected(Error{Error::Kind::Client, "could not configure the HTTP handle"});

  if (curl_multi_add_handle(m, e) != CURLM_OK)
    return core::unexpected(Error{Error::Kind::Client, "could not start the HTTP transfer"});

  CURLcode result = CURLE_OK;
  bool done = false;
  std::optional<Error> multi_error;
  {
    // Registered for the transfer only; its destructor waits for a callback in flight, so
    // the multi handle is still there when the callback wakes it.
    auto reg = stop.on_cancel([&t, m] {
      t.aborted = true;
      curl_multi_wakeup(m);
    });
    while (!t.aborted) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multi_error = Error{Error::Kind::Client, curl_multi_strerror(mc)};
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      // Waits for socket activity, curl's own timers (the time-out among them) or a wake-up.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = Error{Error::Kind::Client, curl_multi_strerror(mc)};
        break;
      }
    }
  }
  curl_multi_remove_handle(m, e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  pool_->give_back(std::move(handle));

  if (t.aborted) return core::unexpected(aborted);
  if (multi_error) return core::unexpected(std::move(*multi_error));
  if (t.too_large) return core::unexpected(Error{Error::Kind::TooLarge, "body over the limit"});
  if (result != CURLE_OK && !(t.stopped_after_headers && result == CURLE_WRITE_ERROR))
    return core::unexpected(client_error(result, errbuf));
  return Answer{t.status, Headers(std::move(t.headers)), std::move(t.body)};
}

}  // namespace http_get
