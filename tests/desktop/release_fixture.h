#pragma once
// Releases as the update service hands them out: ustar archives, signed by the minisign
// program with a key of the test's own, listed in a manifest.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "signature.h"
#include "store/store_fixture.h"
#include "ustar.h"

namespace desktop_test {

// A POSIX tar of plain files, as `tar --format=ustar` writes it.
inline std::string ustar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) {
    out += ustar_header(name, bytes.size()) + bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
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

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A key pair of the test's own, made and used by the minisign program as a release manager
// would.
class SigningKey {
 public:
  SigningKey() {
    auto made = process::run("minisign", {"-G", "-W", "-f", "-p", dir_.file("key.pub"), "-s", dir_.file("key.sec")});
    if (!made || made->status != 0) throw std::runtime_error("minisign -G failed: " + (made ? made->err : made.error()));
  }
  // The key's text, as the minisign program wrote it.
  std::string public_key_text() const { return slurp(dir_.path() / "key.pub"); }
  // The `pubkey` setting for this key.
  std::string pubkey_setting() const { return base64(public_key_text()); }
  signature::PublicKey public_key() const { return *signature::parse_public_key(public_key_text()); }

  // The `signature` of a release: the Base64 of the signature text of `minisign -S`, whose
  // trusted comment names `version`. `extra` are further options (-l: a legacy signature).
  std::string sign(const std::string& version, const std::string& archive, std::vector<std::string> extra = {}) const {
    std::ofstream(dir_.path() / "release.tar", std::ios::binary) << archive;
    std::vector<std::string> args = {"-S", "-s", dir_.file("key.sec"), "-m", dir_.file("release.tar"),
                                     "-x", dir_.file("release.minisig"), "-t", "larkspindle release " + version};
    args.insert(args.end(), extra.begin(), extra.end());
    auto signed_ = process::run("minisign", args);
    if (!signed_ || signed_->status != 0) throw std::runtime_error("minisign -S failed: " + (signed_ ? signed_->err : signed_.error()));
    return base64(slurp(dir_.path() / "release.minisig"));
  }

 private:
  store_test::TempDir dir_;
};

inline std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return nlohmann::json{{"version", version},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}},
                                       {"linux-aarch64", {{"url", url}, {"signature", sig}}}}}}
      .dump();
}

}  // namespace desktop_test
