#pragma once
// The application's fixed context: identity, version and the update service's settings, read
// from the configuration file that is compiled into the program.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "signature.h"

namespace desktop {

extern const char* const kConfigText;  // desktop/app.json, compiled into the program

// A release number: major.minor.patch, compared field by field.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  static core::Result<Version, std::string> parse(std::string_view text);
  auto operator<=>(const Version&) const = default;
};

struct UpdaterSettings {
  std::string endpoint;                  // the update manifest's address
  signature::PublicKey pubkey;           // the key that signs releases
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;
  UpdaterSettings updater;

  // From a configuration text; the error says which setting is wrong.
  static core::Result<AppConfig, std::string> parse(std::string_view json);
  // The configuration built into the program.
  static core::Result<AppConfig, std::string> built_in();
};

}  // namespace desktop
