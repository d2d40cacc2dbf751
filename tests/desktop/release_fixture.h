#pragma once
// Releases as the update service hands them out: ustar archives, signed with a key of the
// test's own, listed in a manifest.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "signature.h"

namespace desktop_test {

// A POSIX tar of plain files, as `tar --format=ustar` writes it.
inline std::string ustar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) {
    std::string h(512, '\0');
    name.copy(h.data(), 99);
    std::snprintf(h.data() + 100, 8, "%07o", 0755);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", bytes.size());
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = '0';
    std::string("ustar\0" "00", 8).copy(h.data() + 257, 8);
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    out += h + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key_.reset(k);
  }
  signature::PublicKey public_key() const {
    signature::PublicKey pk{};
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &len);
    return pk;
  }
  std::string sign(const std::string& version, const std::string& archive) const {
    std::string message = signature::signed_message(version, archive);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return base64(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

inline std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return nlohmann::json{{"version", version},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}},
                                       {"linux-aarch64", {{"url", url}, {"signature", sig}}}}}}
      .dump();
}

}  // namespace desktop_test
