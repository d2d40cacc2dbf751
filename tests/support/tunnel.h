#pragma once
// The office network in a box: a TLS origin (a loopback server behind TLS with a certificate
// made for the test, trusted through the CA file it writes) and a tunnelling HTTP proxy in
// front of it, both on loopback. `ProxyEnvironment` points libcurl at the proxy the way users
// do, through `https_proxy`.
//
//   support::ScriptedServer site;
//   site.on("/feed", support::Reply::with_status(404));
//   support::TlsOrigin origin(site.port());
//   support::ConnectProxy proxy;
//   support::ProxyEnvironment env(proxy.url());
//   ... request origin.url("/feed") with origin.ca_file() ...
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>


namespace support {

class TlsOrigin {
 public:
  // Serves at once, on its own thread; decrypted requests go on to 127.0.0.1:`backend`.
  explicit TlsOrigin(std::uint16_t backend);
  ~TlsOrigin();
  TlsOrigin(const TlsOrigin&) = delete;
  TlsOrigin& operator=(const TlsOrigin&) = delete;

  std::string origin() const;                    // "https://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin() + path
  const std::string& ca_file() const { return ca_file_; }  // the self-signed certificate, PEM

 private:
  struct Impl;
  std::string ca_file_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

class ConnectProxy {
 public:
  enum class Mode {
    Tunnel,   // "200 Connection established" with a header of its own, then the bytes both ways
    Refuse,   // "403 Forbidden" and the connection closed
    Garbage,  // a line that is not HTTP, then nothing
  };
  explicit ConnectProxy(Mode mode = Mode::Tunnel);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;      // "http://127.0.0.1:<port>"
  std::size_t tunnels() const;  // CONNECT requests received

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets `https_proxy` (and clears `no_proxy`) for the life of the object, then restores them.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::optional<std::string> https_proxy_, no_proxy_, no_proxy_upper_;
};

}  // namespace support
