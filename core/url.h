#pragma once
// The URL Standard's parser: parse (optionally against a base), serialise, origin.
// Every stored or compared address goes through it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace url {

class Url {
 public:
  // The basic URL parser; nothing when the input is not a valid URL.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The serialisation ("href").
  const std::string& href() const { return href_; }
  std::string_view scheme() const;  // without the ':'
  std::string protocol() const;     // with the ':'
  std::string username() const;
  std::string password() const;
  std::string host() const;      // host with ":port" when a port is present
  std::string hostname() const;  // serialised host, "" when null
  std::string port() const;      // "" when null
  std::optional<std::uint16_t> port_number() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?…"
  std::string hash() const;    // "" or "#…"
  bool has_host() const;
  bool is_special() const;
  // ASCII serialisation of the origin; "null" for opaque origins.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  Url() = default;
  friend class UrlParser;

  enum class Kind : std::uint8_t { other, http, https, ws, wss, ftp, file };

  // href_ is laid out as
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment]
  // and the offsets below mark its parts; without a host, username_end_, host_start_ and
  // host_end_ all sit just after the ':'.
  std::string href_;
  std::uint32_t scheme_end_ = 0;      // index of ':'
  std::uint32_t username_end_ = 0;    // ':' before the password, '@', or host_start_
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;      // after the "/." that keeps a host-less "//" path a path
  std::uint32_t query_start_ = 0;     // the '?', or where it would be
  std::uint32_t fragment_start_ = 0;  // the '#', or href_.size()
  std::optional<std::uint16_t> port_;
  Kind kind_ = Kind::other;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
};

// The Standard's domain to ASCII (UTS #46 through ICU); nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace url
