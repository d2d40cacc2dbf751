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

  std::string href_;
  // Component boundaries inside href_, filled by the parser.
  std::uint32_t scheme_end_ = 0;      // index of ':'
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::optional<std::uint16_t> port_;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = 0;     // npos-like: equals href_.size() when absent
  std::uint32_t fragment_start_ = 0;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
};

// The host parser with domain-to-ASCII (UTS #46 through ICU); nothing on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace url
