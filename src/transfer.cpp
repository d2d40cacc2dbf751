#include "transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace transfer {

namespace asio = boost::asio;
using boost::system::error_code;
using larkspindle::shutdown::ShutdownToken;

namespace {

// Asked for explicitly so that exactly these encodings are offered; curl decodes them all.
constexpr const char* kAcceptEncoding = "gzip, deflate, br";
// An answer whose header block grows past this is not an HTTP answer worth waiting for.
constexpr std::size_t kHeaderLimit = 256 * 1024;

void global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ok) {
    std::fputs("HTTP client configuration is static and valid\n", stderr);
    std::abort();
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string* find_field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (iequals(n, name)) return &v;
  return nullptr;
}

bool safe_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

long to_ms(core::Duration d) {
  // curl reads 0 as "no time-out", so the shortest is 1 ms.
  const std::uint64_t ms = d.secs > static_cast<std::uint64_t>(LONG_MAX / 1000)
                               ? static_cast<std::uint64_t>(LONG_MAX)
                               : d.secs * 1000 + d.nanos / 1'000'000;
  return static_cast<long>(std::clamp<std::uint64_t>(ms, 1, LONG_MAX));
}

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

// A declared length is usable only for an unencoded body: curl counts what it hands us
// after decoding, which a compressed answer's Content-Length does not describe.
std::optional<std::uint64_t> declared_length(const Fields& fields) {
  if (auto enc = find_field(fields, "content-encoding"); enc && !enc->empty() && !iequals(*enc, "identity"))
    return std::nullopt;
  auto len = find_field(fields, "content-length");
  if (!len || len->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
  if (ec != std::errc() || p != len->data() + len->size()) return std::nullopt;
  return n;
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

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks learn during one transfer.
struct Progress {
  std::size_t limit = 0;
  bool every_body = false;
  unsigned status = 0;
  bool headers_done = false;
  bool body_started = false;
  bool stopped_after_headers = false;  // ended on purpose once the headers were in
  bool too_large = false;
  bool headers_too_large = false;
  const char* failure = nullptr;  // a callback could not go on
  std::size_t header_bytes = 0;
  Fields headers;
  std::string body;
};

// Returns the bytes taken; anything else makes curl end the transfer.
std::size_t take_header(Progress& t, char* data, std::size_t n) {
  if (t.body_started) return n;  // trailers of a chunked body
  t.header_bytes += n;
  if (t.header_bytes > kHeaderLimit) {
    t.headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A new answer, interim or final: whatever came before it (an interim answer, or a
  // proxy's block that curl did not hold back) says nothing about this one.
  if (line.starts_with("HTTP/")) {
    t.status = parse_status_line(line);
    t.headers.clear();
    t.headers_done = false;
    return n;
  }
  if (t.headers_done) return n;
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200) return n;  // interim answer; the final one follows
    t.headers_done = true;
    if (t.status == 304) return n;  // has no body; letting it finish keeps the connection
    const bool success = t.status >= 200 && t.status <= 299;
    if (!success && !t.every_body) {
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

std::size_t take_body(Progress& t, char* data, std::size_t n) {
  t.body_started = true;
  // Checked before appending, so no more than the limit is ever held.
  if (n > t.limit - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// No exception may unwind through curl: a callback that throws ends its transfer instead.
template <std::size_t (*take)(Progress&, char*, std::size_t)>
std::size_t guarded(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Progress*>(user);
  try {
    return take(t, data, size * count);
  } catch (...) {
    t.failure = "the answer could not be held in memory";
  }
  return 0;
}

// The awaiting handler, type-erased. It keeps its executor busy while the transfer runs, so
// a loop that has nothing else to do waits for the answer.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result result) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler h)
      : work_(asio::make_work_guard(asio::get_associated_executor(h))), handler_(std::move(h)) {}

  void complete(Result result) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), r = std::move(result)]() mutable {
      // The cancellation handler goes before the awaiting frame resumes.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace

const std::string* Headers::find(std::string_view name) const { return find_field(fields_, name); }

// One transfer, from configuration to its result. Touched only on the engine's strand once
// started.
struct Op {
  Request request;
  Easy easy;
  Slist headers;
  Progress progress;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> completion;
  ShutdownToken::Registration on_shutdown;
  bool running = false;  // added to the multi handle
  bool done = false;
  bool abort_asked = false;
};

namespace {

// Configures the easy handle of `op`; an error text when that cannot be done.
std::optional<std::string> configure(Op& op) {
  const Request& r = op.request;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value))
      return "a request header holds a control character";
    std::string line = name + ": " + value;
    curl_slist* l = curl_slist_append(op.headers.get(), line.c_str());
    if (!l) return "out of memory";
    op.headers.release();
    op.headers.reset(l);
  }
  // No "Expect: 100-continue" round trip before a larger body.
  curl_slist* l = curl_slist_append(op.headers.get(), "Expect:");
  if (!l) return "out of memory";
  op.headers.release();
  op.headers.reset(l);

  op.easy.reset(curl_easy_init());
  CURL* e = op.easy.get();
  if (!e) return "could not create an HTTP handle";
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, r.url.c_str());
  // curl reads the body from the request during the transfer; it is not copied.
  auto send_body = [&] {
    std::string_view body = r.body ? std::string_view(*r.body) : std::string_view("");
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  };
  switch (r.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      send_body();
      break;
    case Method::Put:
      send_body();
      set(CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      if (r.body) send_body();
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);  // the address is already normalised
  set(CURLOPT_NOSIGNAL, 1L);
  // Behind a tunnelling proxy, its "Connection established" block never reaches the header
  // callback, so the answer read is the origin's own.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!r.user_agent.empty()) set(CURLOPT_USERAGENT, r.user_agent.c_str());
  if (!r.ca_file.empty()) set(CURLOPT_CAINFO, r.ca_file.c_str());
  set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  set(CURLOPT_TIMEOUT_MS, to_ms(r.timeout));
  set(CURLOPT_HTTPHEADER, op.headers.get());
  set(CURLOPT_ERRORBUFFER, op.errbuf);
  set(CURLOPT_HEADERFUNCTION, &guarded<&take_header>);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&op.progress));
  set(CURLOPT_WRITEFUNCTION, &guarded<&take_body>);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&op.progress));
  if (!ok) return "could not configure the HTTP handle";
  op.progress.limit = r.body_limit;
  op.progress.every_body = r.read_every_body;
  return std::nullopt;
}

}  // namespace

struct Transfers::Impl : std::enable_shared_from_this<Impl> {
  // A socket of curl's, watched on the loop through a duplicate descriptor of our own. curl
  // may close its number behind our back (7.88 does so for a connection ended before it
  // was established, and reports the removal later), and another thread may be handed that
  // number at once: a watch on curl's number would then be a watch on the stranger's
  // socket, and taking it off the loop would silence the stranger. The duplicate is ours
  // alone until we close it, and a watch whose number curl no longer holds for the same
  // socket is dropped unheard.
  struct Socket {
    Socket(asio::strand<asio::any_io_executor>& ex, curl_socket_t curl_fd, int own_fd)
        : fd(curl_fd), watch(ex, own_fd) {}
    curl_socket_t fd;  // curl's number for it
    asio::posix::stream_descriptor watch;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false, writing = false;
    unsigned waits = 0;  // counts withdrawals; a wait from before one is stale
    bool closed = false;
  };

  Impl(asio::any_io_executor ex, ShutdownToken token)
      : strand(asio::make_strand(std::move(ex))), shutdown(std::move(token)), timer(strand) {
    global_init();
    multi = curl_multi_init();
    if (!multi) {
      std::fputs("HTTP client configuration is static and valid\n", stderr);
      std::abort();
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    for (auto& [easy, op] : ops) curl_multi_remove_handle(multi, easy);
    ops.clear();
    curl_multi_cleanup(multi);  // closes the cached connections through `close_socket`
    sockets.clear();            // and our duplicates of any that curl closed unannounced
  }

  template <class Handler>
  void begin(Handler handler, Request request) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>();
    op->request = std::move(request);
    op->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
    if (auto failure = configure(*op)) {
      op->completion->complete(core::unexpected(Error{Error::Kind::Client, std::move(*failure)}));
      return;
    }
    if (!own_sockets(op->easy.get())) {
      op->completion->complete(core::unexpected(Error{Error::Kind::Client, "could not configure the HTTP handle"}));
      return;
    }
    if (op->request.background && shutdown.cancelled()) {
      op->completion->complete(aborted());  // shut down: nothing more is sent
      return;
    }
    auto abort_later = [weak = weak_from_this(), o = std::weak_ptr<Op>(op)] {
      auto self = weak.lock();
      auto target = o.lock();
      if (!self || !target) return;
      asio::post(self->strand, [self, target] { self->end(target, aborted()); });
    };
    // An abort that comes before `start` marks the transfer, and `start` then ends it.
    if (slot.is_connected()) slot.assign([abort_later](asio::cancellation_type) { abort_later(); });
    if (op->request.background) op->on_shutdown = shutdown.on_cancel(abort_later);
    asio::post(strand, [self = shared_from_this(), op] { self->start(op); });
  }

  // Every connection's descriptor comes from us and, as a rule, goes back to us (see `Socket`).
  bool own_sockets(CURL* e) {
    return curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this)) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this)) == CURLE_OK;
  }

  // curl's callbacks run inside its calls on the strand. None lets an exception through:
  // unwinding across curl would leave its state half-changed.

  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    // A watch still under this number belongs to a socket curl closed without saying so.
    if (fd >= 0) static_cast<Impl*>(self)->forget(fd);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  // Off the loop first, then closed.
  static int close_socket(void* self, curl_socket_t fd) {
    static_cast<Impl*>(self)->forget(fd);
    return ::close(fd);
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
    auto& impl = *static_cast<Impl*>(self);
    try {
      impl.watch(fd, what);
    } catch (...) {
      impl.fail(easy, "could not watch a connection");
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    try {
      static_cast<Impl*>(self)->set_timer(timeout_ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  // Ends the watch under curl's number `fd`: its waits are withdrawn, and our duplicate is
  // taken off the loop and closed.
  void forget(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    auto socket = std::move(it->second);
    sockets.erase(it);
    socket->closed = true;
    ++socket->waits;
    error_code ignored;
    socket->watch.close(ignored);
  }

  // Whether curl's number still names the socket that `socket` watches.
  static bool current(Socket& socket) {
    struct stat a {}, b {};
    return ::fstat(socket.fd, &a) == 0 && ::fstat(socket.watch.native_handle(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }

  void watch(curl_socket_t fd, int what) {
    auto it = sockets.find(fd);
    if (what == CURL_POLL_REMOVE || (it != sockets.end() && !current(*it->second))) {
      forget(fd);
      if (what == CURL_POLL_REMOVE) return;
      it = sockets.end();
    }
    if (it == sockets.end()) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) throw std::system_error(errno, std::generic_category());
      std::shared_ptr<Socket> socket;
      try {
        socket = std::make_shared<Socket>(strand, fd, copy);
      } catch (...) {
        ::close(copy);
        throw;
      }
      it = sockets.emplace(fd, std::move(socket)).first;
    }
    auto socket = it->second;
    if (socket->wanted != what) withdraw(*socket);
    socket->wanted = what;
    arm(socket);
  }

  // Stops the waits in progress; their handlers will find them stale.
  static void withdraw(Socket& socket) {
    if (!socket.reading && !socket.writing) return;
    ++socket.waits;
    socket.reading = socket.writing = false;
    error_code ignored;
    socket.watch.cancel(ignored);
  }

  void arm(const std::shared_ptr<Socket>& socket) {
    auto wait = [this, &socket](asio::posix::descriptor_base::wait_type type, int flag, bool Socket::*busy) {
      if (!(socket->wanted & flag) || socket.get()->*busy) return;
      socket.get()->*busy = true;
      socket->watch.async_wait(type, asio::bind_executor(strand, [weak = weak_from_this(), socket, flag, busy,
                                                                  n = socket->waits](error_code ec) {
        if (socket->waits != n) return;
        socket.get()->*busy = false;
        auto self = weak.lock();
        if (!self || ec || socket->closed) return;
        if (!current(*socket)) return self->forget(socket->fd);
        self->act(socket->fd, flag == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!socket->closed) self->arm(socket);
      }));
    };
    wait(asio::posix::descriptor_base::wait_read, CURL_POLL_IN, &Socket::reading);
    wait(asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, &Socket::writing);
  }

  // A transfer whose socket cannot be watched ends soon, outside curl's call.
  void fail(CURL* easy, const char* text) {
    auto it = ops.find(easy);
    if (it == ops.end()) return;
    asio::post(strand, [self = shared_from_this(), op = it->second, text] {
      self->end(op, core::unexpected(Error{Error::Kind::Client, text}));
    });
  }

  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer.cancel();
      return;
    }
    // Never acted on inside curl's own call: the wait completes from the loop.
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait(asio::bind_executor(strand, [weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = ops.find(easy);
      if (it == ops.end()) continue;
      auto op = it->second;
      curl_multi_remove_handle(multi, easy);
      ops.erase(it);
      op->running = false;
      finish(*op, outcome(*op, code));
    }
  }

  void start(const std::shared_ptr<Op>& op) {
    if (op->abort_asked) return finish(*op, aborted());
    if (curl_multi_add_handle(multi, op->easy.get()) != CURLM_OK)
      return finish(*op, core::unexpected(Error{Error::Kind::Client, "could not start the HTTP transfer"}));
    op->running = true;
    ops.emplace(op->easy.get(), op);
  }

  // Ends a transfer early with `result`; on the strand, and nothing once it has ended.
  void end(const std::shared_ptr<Op>& op, Result result) {
    if (op->done) return;
    op->abort_asked = true;
    if (!op->running) return;  // not started yet: `start` ends it
    curl_multi_remove_handle(multi, op->easy.get());
    ops.erase(op->easy.get());
    op->running = false;
    finish(*op, std::move(result));
  }

  static Result aborted() { return core::unexpected(Error{Error::Kind::Aborted, "request cancelled"}); }

  static Result outcome(Op& op, CURLcode code) {
    auto& t = op.progress;
    if (t.failure) return core::unexpected(Error{Error::Kind::Client, t.failure});
    if (t.too_large) return core::unexpected(Error{Error::Kind::TooLarge, "body over the limit"});
    if (t.headers_too_large)
      return core::unexpected(Error{Error::Kind::Client, "the answer's header block is too large"});
    if (code != CURLE_OK && !(t.stopped_after_headers && code == CURLE_WRITE_ERROR))
      return core::unexpected(client_error(code, op.errbuf));
    return Response{t.status, Headers(std::move(t.headers)), std::move(t.body)};
  }

  void finish(Op& op, Result result) {
    op.done = true;
    op.on_shutdown.reset();
    if (auto c = std::move(op.completion)) c->complete(std::move(result));
  }

  asio::strand<asio::any_io_executor> strand;
  ShutdownToken shutdown;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Op>> ops;
};

Transfers::Transfers(asio::any_io_executor ex, ShutdownToken shutdown)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(shutdown))) {}

asio::awaitable<Result> Transfers::perform(Request request) const {
  auto impl = impl_;  // the engine lives while this transfer runs
  auto initiate = [impl](auto handler, Request r) { impl->begin(std::move(handler), std::move(r)); };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(initiate), asio::use_awaitable, std::move(request));
}

}  // namespace transfer
