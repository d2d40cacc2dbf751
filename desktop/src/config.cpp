/*
 * Turns the JSON configuration compiled into the program into an AppConfig holding identity
 * strings, a strict three-field version, and the updater's single endpoint and public key.
 * `number` consumes one dot-separated field from a view shared across calls, `Version::parse`
 * chains three such calls, and `AppConfig::parse` relies on it and on the signature helpers. Any
 * failure yields one message rather than a partly filled configuration.
 */
#include "config.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "signature.h"

namespace desktop {

namespace {

core::Result<std::uint64_t, std::string> number(std::string_view& rest, bool last) {
  std::size_t end = last ? rest.size() : rest.find('.');
  // An empty field, as in ".2.3" or the trailing "1.2.", ends here with end == 0.
  if (end == std::string_view::npos || end == 0) return core::unexpected(std::string("missing field"));
  std::string_view digits = rest.substr(0, end);
  if (digits.size() > 1 && digits[0] == '0') return core::unexpected(std::string("leading zero"));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return core::unexpected(std::string("not a number"));
  rest.remove_prefix(last ? end : end + 1);
  return v;
}

}  // namespace

core::Result<Version, std::string> Version::parse(std::string_view text) {
  std::string_view rest = text;
  // Whatever `number` said, the caller sees only the whole text that failed.
  auto bad = [&] { return core::unexpected("not a version: " + std::string(text)); };
  auto major = number(rest, false);
  if (!major) return bad();
  auto minor = number(rest, false);
  if (!minor) return bad();
  auto patch = number(rest, true);
  if (!patch) return bad();
  return Version{*major, *minor, *patch};
}

core::Result<AppConfig, std::string> AppConfig::parse(std::string_view text) {
  // With no callback and exceptions turned off, malformed text yields a discarded value instead of
  // throwing.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return core::unexpected(std::string("configuration is not a JSON object"));
  // Points into `json`, or is null when the key is absent or not a string.
  auto str = [&](const nlohmann::json& obj, const char* key) -> const std::string* {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  AppConfig c;
  const std::string* name = str(json, "product_name");
  const std::string* version = str(json, "version");
  const std::string* id = str(json, "identifier");
  if (!name || !version || !id) return core::unexpected(std::string("configuration lacks product_name, version or identifier"));
  c.product_name = *name;
  c.version_text = *version;
  c.identifier = *id;
  auto v = Version::parse(*version);
  if (!v) return core::unexpected(std::move(v).error());
  c.version = *v;

  const nlohmann::json* updater = nullptr;
  if (auto p = json.find("plugins"); p != json.end() && p->is_object())
    if (auto u = p->find("updater"); u != p->end() && u->is_object()) updater = &*u;
  if (!updater) return core::unexpected(std::string("configuration lacks the updater settings"));
  auto endpoints = updater->find("endpoints");
  // Exactly one string entry is accepted; an empty array or a second address is refused.
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->size() != 1 || !(*endpoints)[0].is_string())
    return core::unexpected(std::string("updater endpoints must hold one address"));
  c.updater.endpoint = (*endpoints)[0].get<std::string>();
  const std::string* pubkey = str(*updater, "pubkey");
  auto key_text = pubkey ? signature::base64_decode(*pubkey) : std::nullopt;
  // A missing pubkey, bad Base64 and an unparsable key all flow into the single check below, so
  // the placeholder error built here is never shown.
  auto key = key_text ? signature::parse_public_key(*key_text) : core::unexpected(std::string());
  if (!key) return core::unexpected(std::string("updater pubkey must be the Base64 of a minisign public key"));
  c.updater.pubkey = *key;
  return c;
}

// Parses the embedded text again on every call.
core::Result<AppConfig, std::string> AppConfig::built_in() { return parse(kConfigText); }

}  // namespace desktop
