#pragma once
// The key vault: seals small secrets (the AI key, the sync session token) with ChaCha20-Poly1305
// under a 32-byte key kept in a file beside the library, never in the library itself.
//
// A Vault is built from the key file at every use and dropped afterwards, so a key file that
// another process created is picked up at once.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace secrets {

class VaultError {
 public:
  enum class Kind { Key, Unreadable };

  // The key file at `path` could not be read or created, or is not a key; `io_text` is the
  // underlying I/O error's text.
  static VaultError key(std::string path, std::error_code code, std::string io_text);
  // The key file at `path` failed with a system error.
  static VaultError key(std::string path, std::error_code code);
  static VaultError unreadable();

  VaultError() = default;  // Unreadable

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }      // Key only
  std::error_code io_code() const { return io_code_; }   // Key only
  const std::string& io_text() const { return io_text_; }  // Key only

  // "could not read or create the encryption key at {}: {}" or
  // "a saved secret could not be decrypted; save it again".
  std::string message() const;
  // The I/O error's text for Key; nothing for Unreadable.
  std::optional<std::string> source() const;

 private:
  Kind kind_ = Kind::Unreadable;
  std::string path_;
  std::error_code io_code_;
  std::string io_text_;
};

// The text of the invalid-data error for a key file that does not hold exactly 32 bytes.
inline constexpr std::string_view kInvalidKeyText = "the key file is not a valid key";

// The key file of a library: its path with ".key" appended.
std::string key_path(std::string_view library_path);

class Vault {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kNonceLen = 12;
  static constexpr std::size_t kTagLen = 16;

  // Reads the key file beside the library, creating it (32 random bytes, mode 0600, atomically)
  // when it is missing.
  static core::Result<Vault, VaultError> beside(std::string_view library_path);

  // Nonce (12 random bytes), then the ciphertext of the text's bytes, then the 16-byte tag.
  std::vector<std::uint8_t> seal(std::string_view text) const;
  // Unreadable when too short, not authentic under this key, or not UTF-8.
  core::Result<std::string, VaultError> open(std::span<const std::uint8_t> sealed) const;

  Vault(const Vault&) = default;
  Vault& operator=(const Vault&) = default;
  ~Vault();

 private:
  explicit Vault(const std::array<std::uint8_t, kKeyLen>& key) : key_(key) {}
  std::array<std::uint8_t, kKeyLen> key_;
};

}  // namespace secrets
