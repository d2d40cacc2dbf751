#pragma once
// Release signatures: Ed25519 over "larkspindle release {version}\n" followed by the release
// archive's bytes, so a signature vouches for one version's archive and no other.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace signature {

using PublicKey = std::array<unsigned char, 32>;

// Standard Base64 with padding; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

// The bytes that are signed for a release.
std::string signed_message(std::string_view version, std::string_view archive);

// Whether `signature_b64` is a valid signature of `message` under `key`.
bool verify(const PublicKey& key, std::string_view message, std::string_view signature_b64);

}  // namespace signature
