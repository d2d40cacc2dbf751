#pragma once
// The URL Standard's host parser and host serialiser, for the URL parser.
#include <string>
#include <string_view>

namespace url::detail {

// Parses input as a host (a domain, IPv4 or IPv6 address for special schemes, an opaque host
// otherwise) and appends its serialisation to out. False when input is not a valid host;
// out is then left partly written.
bool parse_host(std::string_view input, bool special, std::string& out);

// Domain to ASCII, appending the result to out; false on failure.
bool domain_to_ascii(std::string_view domain, bool be_strict, std::string& out);

}  // namespace url::detail
