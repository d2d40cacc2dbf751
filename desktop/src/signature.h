#pragma once
// Release signatures in the minisign formats: the public key text (an untrusted comment line,
// then the Base64 of "Ed", the 8-byte key id and the Ed25519 key) and the signature text that
// `minisign -S` writes (an untrusted comment, the Base64 of "ED", the key id and the Ed25519
// signature of the file's BLAKE2b-512 hash, the trusted comment, and the Ed25519 signature of
// that signature followed by the trusted comment). A release's trusted comment names its
// version, so a signature vouches for one version's archive and no other.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/result.h"

namespace signature {

using KeyId = std::array<unsigned char, 8>;
using Digest = std::array<unsigned char, 64>;  // BLAKE2b-512

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

// Standard Base64 with padding; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

// A minisign public key text; the error says what is wrong with it.
core::Result<PublicKey, std::string> parse_public_key(std::string_view text);

// The trusted comment that a release of `version` is signed with.
std::string trusted_comment(std::string_view version);

// The hash of a file as it streams past.
class Hasher {
 public:
  Hasher();
  void update(std::string_view bytes);
  Digest finish();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Whether `minisig` (a signature text) signs the file with `digest` under `key` with the
// trusted comment `comment`; the error says why not.
core::Result<void, std::string> verify(const PublicKey& key, std::string_view minisig, const Digest& digest,
                                       std::string_view comment);

}  // namespace signature
