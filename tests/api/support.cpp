/*
 * Runs an HTTP server from the project on a loopback socket and drives it with three kinds of test
 * client. TestServer binds to port 0, hands the acceptor, handler, shared shutdown token and
 * limits to the server, and spawns its serve coroutine; the future of that coroutine marks the
 * server's end, and stop waits on it before stopping the runtime. fetch makes one libcurl
 * transfer, and its header and body callbacks fill a Reply. RawClient writes and reads exact bytes
 * on a blocking socket and keeps everything it has read. h2_exchange submits several requests on
 * one nghttp2 client session, and a stream id to index map routes each stream's callbacks to its
 * own reply.
 */
#include "api/support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace asio = boost::asio;

namespace api_test {

TestServer::TestServer(std::shared_ptr<const server::Handler> handler, const std::string& address,
                       server::Limits limits) {
  asio::ip::tcp::acceptor acceptor(runtime_.context(),
                                   {asio::ip::make_address(address), 0});
  server_ = std::make_unique<server::HttpServer>(std::move(acceptor), std::move(handler), token_, limits);
  port_ = server_->local_endpoint().port();  // the port the system chose for port 0
  // serve runs on a strand of the runtime's context, and use_future turns its completion into
  // done_, which finished and stop wait on.
  done_ = asio::co_spawn(asio::make_strand(runtime_.context()), server_->serve(), asio::use_future);
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  token_.cancel();
  // The wait is capped at ten seconds, so a server that ignores cancellation delays the test but
  // cannot hang it.
  if (done_.valid()) done_.wait_for(10s);
  runtime_.stop();  // before the server goes, also when it has not ended in time
}

bool TestServer::finished(std::chrono::milliseconds within) {
  return done_.wait_for(within) == std::future_status::ready;
}

// Scans the headers in order and returns the first exact match; on_header stores names in lower
// case, so header("Content-Type") finds nothing while header("content-type") does.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

namespace {

// Returning the full size*n tells libcurl that every byte was taken; any other count would abort
// the transfer.
size_t on_body(char* data, size_t size, size_t n, void* reply) {
  static_cast<Reply*>(reply)->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers. The blank line has no colon and is skipped. For example, "Content-Type:
// text/css\r\n" becomes ("content-type", "text/css"). Only spaces are stripped before the value,
// and only CR and LF after it.
size_t on_header(char* data, size_t size, size_t n, void* reply) {
  std::string line(data, size * n);
  auto& r = *static_cast<Reply*>(reply);
  if (line.starts_with("HTTP/")) {
    r.headers.clear();  // a new (final) answer after a 100 Continue
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    r.headers.emplace_back(name, value);
  }
  return size * n;
}

}  // namespace

// The path is appended to the host and port as given, so it must start with "/". A failed transfer
// still returns a Reply, with error set and status left at 0 if no answer arrived.
Reply fetch(unsigned short port, const Ask& ask) {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + ask.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // NOSIGNAL stops libcurl from using signals for its timeout, which matters because the server
  // runs its own threads in the same process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // Prior knowledge makes libcurl speak HTTP/2 over plain TCP from the first byte, with no Upgrade
  // step.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   ask.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // NOBODY makes libcurl send HEAD and not wait for a body; sending HEAD as a custom method would
  // leave libcurl expecting one.
  if (ask.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (ask.method != "GET" || ask.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  }
  if (ask.body) {
    // libcurl does not copy POSTFIELDS, so ask.body must outlive curl_easy_perform, which it does
    // here. The explicit size lets an empty body be sent as zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ask.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(ask.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : ask.headers) headers = curl_slist_append(headers, h.c_str());
  // A header given with no value makes libcurl drop the Content-Type it would otherwise add for
  // POSTFIELDS. The check only matches the two spellings "Content-Type" and "content-type" at the
  // start of a line.
  if (ask.body && std::none_of(ask.headers.begin(), ask.headers.end(), [](const std::string& h) {
        return h.rfind("Content-Type", 0) == 0 || h.rfind("content-type", 0) == 0;
      })) {
    headers = curl_slist_append(headers, "Content-Type:");  // no type unless the test gives one
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  // Both values are read even after a failure; the status stays 0 when no status line was
  // received.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.version);
  // libcurl does not copy the header list, so it is freed only after the transfer and before the
  // handle is cleaned up.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

RawClient::RawClient(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect only records a non-fatal test failure, so the test goes on with this socket.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
  }
}

RawClient::~RawClient() {
  // reset sets fd_ to -1, so a client that was reset is not closed a second time.
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::reset() {
  // Turning linger on with a zero timeout makes close drop any unsent data and send a TCP reset
  // instead of a normal FIN.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  fd_ = -1;
}

void RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of SIGPIPE. On an error or a zero-byte write the rest is
    // silently not sent.
    const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += std::size_t(n);
  }
}

// Returns false on a timeout or poll error with closed still false. Otherwise one recv of up to
// 16384 bytes is appended. A recv that returns 0 or an error counts as closed.
bool RawClient::read_some(std::chrono::milliseconds within, bool& closed) {
  pollfd p{fd_, POLLIN, 0};
  closed = false;
  if (::poll(&p, 1, int(within.count())) <= 0) return false;
  char buf[16384];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  received_.append(buf, std::size_t(n));
  return true;
}

// The search covers the whole buffer, including bytes from earlier calls, so clear() comes first
// when an old match must not count. The time left is recomputed each round: with a 2s limit and a
// first read after 1.5s, the next poll waits at most 500ms.
bool RawClient::read_until(const std::string& needle, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (received_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    bool closed = false;
    read_some(left, closed);
    // After a close, the result depends only on whether the final read completed the needle.
    if (closed) return received_.find(needle) != std::string::npos;
  }
  return true;
}

// Everything read is kept in received_. A timeout returns false even if data arrived; only a close
// (recv giving 0 or an error) returns true.
bool RawClient::read_to_close(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    bool closed = false;
    read_some(left, closed);
    if (closed) return true;
  }
}

}  // namespace api_test

// ---- HTTP/2 client over nghttp2 ----
#include <nghttp2/nghttp2.h>

namespace api_test {
namespace {

// Per-exchange state passed as user data to every nghttp2 callback. bodies and sent hold each
// request's upload and how much of it has gone out. start is the time base for elapsed and
// reset_after. open_streams counts submitted streams that have not yet closed.
struct H2Client {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::size_t> index;  // stream id to reply
  Exchange ex;
  std::vector<std::string> bodies;
  std::vector<std::size_t> sent;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::size_t open_streams = 0;
};

H2Client* client(void* p) { return static_cast<H2Client*>(p); }

ssize_t h2_send(nghttp2_session*, const uint8_t* data, size_t len, int, void* p) {
  const auto n = ::send(client(p)->fd, data, len, MSG_NOSIGNAL);
  // A short write returns its count, and nghttp2 then offers the rest again; a send error makes
  // nghttp2_session_send fail.
  return n < 0 ? ssize_t(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
}

int h2_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
              const uint8_t* v, size_t vl, uint8_t, void* p) {
  // Frames on streams this exchange did not open, such as stream 0, are ignored.
  auto it = client(p)->index.find(f->hd.stream_id);
  if (it == client(p)->index.end()) return 0;
  auto& r = client(p)->ex.replies[it->second];
  std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
  // A ":status" of "204" becomes 204. Every other field, pseudo or regular and including trailers,
  // is appended as received.
  if (name == ":status") r.status = std::stol(value);
  else r.headers.emplace_back(name, value);
  return 0;
}

int h2_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* p) {
  auto it = client(p)->index.find(id);
  if (it != client(p)->index.end()) {
    // DATA chunks are appended in arrival order, so body holds the whole response once the stream
    // closes.
    client(p)->ex.replies[it->second].body.append(reinterpret_cast<const char*>(d), len);
  }
  return 0;
}

int h2_close(nghttp2_session*, int32_t id, uint32_t, void* p) {
  auto it = client(p)->index.find(id);
  if (it == client(p)->index.end()) return 0;
  auto& r = client(p)->ex.replies[it->second];
  // A stream closing 120ms after start gets an elapsed of 120ms. The count drops here, and the
  // receive loop stops on it when no during callback is set.
  r.closed = true;
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - client(p)->start);
  --client(p)->open_streams;
  return 0;
}

int h2_frame(nghttp2_session*, const nghttp2_frame* f, void* p) {
  if (f->hd.type == NGHTTP2_GOAWAY) client(p)->ex.goaway = true;
  return 0;
}

ssize_t h2_body(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                nghttp2_data_source* src, void* p) {
  // The source pointer holds index plus one, so request 0 is not stored as a null pointer. A
  // 40000-byte body read with len 16384 goes out as 16384, 16384, then 7232 with EOF; an empty
  // body sends EOF at once with 0 bytes.
  const auto i = std::size_t(src->ptr ? reinterpret_cast<std::uintptr_t>(src->ptr) - 1 : 0);
  auto& body = client(p)->bodies[i];
  auto& sent = client(p)->sent[i];
  const std::size_t n = std::min(len, body.size() - sent);
  std::memcpy(buf, body.data() + sent, n);
  sent += n;
  if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

}  // namespace

Exchange h2_exchange(unsigned short port, const std::vector<Ask>& asks,
                     std::chrono::milliseconds within, const std::function<void()>& during) {
  H2Client c;
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect";
    return {};
  }
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, h2_send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, h2_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, h2_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, h2_frame);
  nghttp2_session_client_new(&c.session, cbs, &c);
  // The session keeps its own copy of the callbacks, so the set can be deleted right after
  // creation.
  nghttp2_session_callbacks_del(cbs);
  // An empty SETTINGS frame announces the defaults; the client preface goes out with the first
  // send.
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  const std::string authority = "127.0.0.1:" + std::to_string(port);
  // All three vectors are sized before any request, so every index the callbacks look up already
  // exists.
  c.ex.replies.resize(asks.size());
  c.bodies.resize(asks.size());
  c.sent.resize(asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    // Pseudo-headers must come before regular fields in HTTP/2, and :authority sits at index 3,
    // which the lines below rely on.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", asks[i].method}, {":path", asks[i].path}, {":scheme", "http"},
        {":authority", authority}};
    for (const auto& h : asks[i].headers) {
      const auto colon = h.find(':');
      std::string name = h.substr(0, colon);
      // Field names are lowercased because HTTP/2 forbids upper case. "Host: example.test" becomes
      // the :authority unless the Ask sets one; in that case it is sent as a plain "host" field.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      const auto start = h.find_first_not_of(' ', colon + 1);
      std::string value = start == std::string::npos ? "" : h.substr(start);
      if (name == "host" && !asks[i].authority) fields[3].second = value;  // HTTP/2's host
      else fields.emplace_back(name, value);
    }
    if (asks[i].authority) fields[3].second = *asks[i].authority;
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      // The pairs point into the strings of fields; nghttp2 copies them during submit, so fields
      // may go out of scope afterwards.
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (asks[i].body) {
      c.bodies[i] = *asks[i].body;
      provider.source.ptr = reinterpret_cast<void*>(i + 1);
      provider.read_callback = h2_body;
    }
    const int32_t id = nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(),
                                              asks[i].body ? &provider : nullptr, nullptr);
    // Stream ids are mapped back to the position of each request, so replies keep the order asked.
    c.index[id] = i;
    ++c.open_streams;
  }
  // This first flush writes the preface, SETTINGS and the requests; during runs only after it.
  nghttp2_session_send(c.session);
  if (during) during();

  const auto deadline = std::chrono::steady_clock::now() + within;
  std::vector<bool> reset(asks.size(), false);
  while (std::chrono::steady_clock::now() < deadline &&
         (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session))) {
    for (const auto& [id, i] : c.index) {
      // Each reset is sent once, with CANCEL, on the first round after its delay has passed; the
      // 20ms poll sets how late that can be.
      if (asks[i].reset_after && !reset[i] && std::chrono::steady_clock::now() - c.start >= *asks[i].reset_after) {
        reset[i] = true;
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    nghttp2_session_send(c.session);
    pollfd pfd{c.fd, POLLIN, 0};
    // The short poll lets pending writes and reset timers advance even when the server is silent.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    uint8_t buf[16384];
    const auto n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      c.ex.connection_closed = true;
      break;
    }
    if (nghttp2_session_mem_recv(c.session, buf, std::size_t(n)) < 0) break;
    // With no during callback, reading stops once every stream has closed. With one, reading goes
    // on until the deadline or the session is idle, so later frames such as GOAWAY are seen.
    if (c.open_streams == 0 && !during) break;
  }
  if (!c.ex.connection_closed) {
    // Wait a moment to see whether the server closes the connection itself.
    pollfd pfd{c.fd, POLLIN, 0};
    uint8_t buf[1024];
    // Without during, this only drains what has already arrived. With it, each poll waits up to a
    // second for the server to close the connection.
    while (::poll(&pfd, 1, during ? 1000 : 0) > 0) {
      if (::recv(c.fd, buf, sizeof buf, 0) <= 0) {
        c.ex.connection_closed = true;
        break;
      }
    }
  }
  nghttp2_session_del(c.session);
  ::close(c.fd);
  // Streams that never closed keep closed false and an elapsed of 0.
  return c.ex;
}

}  // namespace api_test
