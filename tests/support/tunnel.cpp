#include "support/tunnel.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace support {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Pem {
  std::string certificate, key;
};

std::string to_pem(const std::function<int(BIO*)>& write) {
  // A memory BIO collects the PEM text; the write callback must return 1 on success.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) throw std::runtime_error("could not write PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1, valid for an hour.
Pem self_signed() {
  // A P-256 elliptic-curve key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("could not make a certificate");
  // The version is counted from zero, so 2 means an X.509 v3 certificate, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from a minute ago, so a verifier whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("could not make a certificate extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext keeps its own copy, so this one is freed.
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("could not sign");
  return {to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
          to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// Copies bytes from one stream to the other until either side ends.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Shuts down only the TCP sending side, even under a TLS stream, so the peer sees end of input.
  to.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

// Both directions at once, each ending the other's writing side when it ends.
template <class A, class B>
asio::awaitable<void> relay(std::shared_ptr<A> a, std::shared_ptr<B> b) {
  auto ex = co_await asio::this_coro::executor;
  // The reverse direction runs detached, holding both shared_ptrs so both streams live until both
  // pumps end.
  asio::co_spawn(ex, [a, b]() -> asio::awaitable<void> { co_await pump(*b, *a); }, asio::detached);
  co_await pump(*a, *b);
}

// An io_context on a thread of its own, stopped and joined on destruction.
struct Loop {
  asio::io_context io;
  std::thread thread;
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    io.stop();
    // Checking joinable lets stop run twice, from ~Impl and again from ~Loop.
    if (thread.joinable()) thread.join();
  }
  ~Loop() { stop(); }
};

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

struct TlsOrigin::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_server};
  Loop loop;
  tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::uint16_t site_port = 0;
  ~Impl() { loop.stop(); }  // before the acceptor goes

  asio::awaitable<void> serve_one(tcp::socket client) {
    auto secure = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(client), tls);
    // A failed handshake drops the connection without touching the backend.
    auto [hec] = co_await secure->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // Each TLS connection gets its own plain connection to the backend.
    auto plain = std::make_shared<tcp::socket>(loop.io);
    auto [cec] = co_await plain->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), site_port),
                                               asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    co_await relay(secure, plain);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(loop.io, serve_one(std::move(socket)), asio::detached);
    }
  }
};

// The certificate and key are loaded before accepting starts, so no handshake sees an empty
// context.
TlsOrigin::TlsOrigin(std::uint16_t backend) : impl_(std::make_unique<Impl>()) {
  Pem pem = self_signed();
  impl_->tls.use_certificate(asio::buffer(pem.certificate), asio::ssl::context::pem);
  impl_->tls.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
  // mkdtemp replaces the Xs in place, so the name must be a writable array.
  char dir[] = "/tmp/larkspindle-tls-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("no temporary folder");
  ca_file_ = std::string(dir) + "/ca.pem";
  // Only the certificate is written; the key stays in memory.
  std::ofstream(ca_file_) << pem.certificate;
  impl_->site_port = backend;
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->loop.io, impl_->accept(), asio::detached);
  impl_->loop.start();
}

TlsOrigin::~TlsOrigin() {
  // The loop stops and the sockets close before the folder goes.
  impl_.reset();
  std::error_code ignored;
  // Removes the whole temporary folder; failures are ignored.
  std::filesystem::remove_all(std::filesystem::path(ca_file_).parent_path(), ignored);
}

std::string TlsOrigin::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TlsOrigin::url(std::string_view path) const { return origin() + std::string(path); }

struct ConnectProxy::Impl {
  Mode mode;
  Loop loop;
  tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<std::size_t> tunnels{0};
  ~Impl() { loop.stop(); }  // before the acceptor goes

  asio::awaitable<void> serve_one(tcp::socket socket) {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(*client, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // n counts up to and including the blank line.
    std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
    head.consume(n);
    // "CONNECT 127.0.0.1:4711 HTTP/1.1"
    if (!request.starts_with("CONNECT ")) co_return;
    // Counts every CONNECT in every mode, refused ones too.
    ++tunnels;
    auto target = request.substr(8, request.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    std::string answer;
    switch (mode) {
      case Mode::Refuse:
        answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        break;
      case Mode::Garbage:
        answer = "this is not HTTP at all\r\n\r\n";
        break;
      case Mode::Tunnel:
        answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test-proxy\r\n\r\n";
        break;
    }
    tcp::socket origin(loop.io);
    // Connecting before the 200 is sent means an unreachable target gets no answer at all.
    if (mode == Mode::Tunnel) {
      auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
      auto address = asio::ip::make_address(target.substr(0, colon));
      auto [cec] = co_await origin.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
      if (cec) co_return;
    }
    auto [wec, w] = co_await asio::async_write(*client, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (wec || mode != Mode::Tunnel) {
      // A refusal closes; garbage leaves the client hanging until it gives up.
      if (mode == Mode::Garbage) {
        char c;
        // Waits for one byte or for the client to close or give up.
        co_await client->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      }
      co_return;
    }
    co_await relay(client, std::make_shared<tcp::socket>(std::move(origin)));
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(loop.io, serve_one(std::move(socket)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(Mode mode) : impl_(std::make_unique<Impl>()) {
  // The mode is set before the loop starts, so serve_one never sees it change.
  impl_->mode = mode;
  asio::co_spawn(impl_->loop.io, impl_->accept(), asio::detached);
  impl_->loop.start();
}

// Impl's destructor stops the loop before the acceptor goes.
ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const {
  // The port is read from the acceptor each time, since it was bound to port 0.
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

// An atomic read, as the loop thread increments the count.
std::size_t ConnectProxy::tunnels() const { return impl_->tunnels; }

// The previous values, including absence, are saved before they are overwritten.
ProxyEnvironment::ProxyEnvironment(const std::string& proxy)
    : https_proxy_(get_env("https_proxy")), no_proxy_(get_env("no_proxy")), no_proxy_upper_(get_env("NO_PROXY")) {
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
}

ProxyEnvironment::~ProxyEnvironment() {
  // A variable that was absent before is unset again instead of being set to empty.
  restore_env("https_proxy", https_proxy_);
  restore_env("no_proxy", no_proxy_);
  restore_env("NO_PROXY", no_proxy_upper_);
}

}  // namespace support
