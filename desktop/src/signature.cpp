/*
 * Parses minisign public key and signature texts and checks a release's signature with OpenSSL's
 * Ed25519 and BLAKE2b-512. `lines` splits a text, `base64_decode` turns each Base64 line into
 * bytes, and `parse_public_key` takes the key id and key from them. `verify` first checks the
 * signature over a digest that a `Hasher` built, then the global signature over that signature and
 * the trusted comment, and finally compares the comment with the expected one. A `Hasher` is fed
 * through `update` and read once through `finish`.
 */
#include "signature.h"

#include <cstring>
#include <vector>

namespace signature {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text's lines, each without its line end; a last line end is optional.
std::vector<std::string_view> lines(std::string_view text) {
  // Splitting "a\r\nb\n" gives {"a", "b"}: a final line end leaves the text empty and ends the
  // loop, but "a\n\n" gives {"a", ""}.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without a further line end the whole rest was taken as the last line.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// OpenSSL's Ed25519 takes no digest and signs in one shot, hence the null digest and
// `EVP_DigestVerify`; exactly 64 bytes are read from `sig`, and a key or context that cannot be
// built counts as a failed check.
bool ed25519_verify(const std::array<unsigned char, 32>& key, std::string_view message, const unsigned char* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Every 4 characters carry 3 bytes, so `out` has room for the whole result.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // EVP_DecodeBlock accepts leading and trailing white space and counts padding as zero bytes.
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return std::nullopt;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative count means a character outside the Base64 alphabet.
  if (n < 0) return std::nullopt;
  // The count includes a zero byte for each '='; a 4-character text ending in one '=' gives n = 3
  // and keeps 2 bytes.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

core::Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto l = lines(text);
  auto bad = [] { return core::unexpected(std::string("not a minisign public key")); };
  // The split must give exactly two lines, so a final line end is accepted but an extra blank line
  // is not.
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) return bad();
  auto raw = base64_decode(l[1]);
  // 42 bytes: the 2-byte "Ed", the 8-byte id taken from offset 2 and the 32-byte key taken from
  // offset 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return bad();
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, key.id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

std::string trusted_comment(std::string_view version) { return "larkspindle release " + std::string(version); }

Hasher::Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr); }

void Hasher::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

Digest Hasher::finish() {
  Digest d{};
  // The Digest is 64 bytes, the full size of a BLAKE2b-512 result.
  unsigned int len = d.size();
  EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
  return d;
}

core::Result<void, std::string> verify(const PublicKey& key, std::string_view minisig, const Digest& digest,
                                       std::string_view comment) {
  auto l = lines(minisig);
  auto refuse = [](const char* why) { return core::unexpected(std::string(why)); };
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    return refuse("it is not a minisign signature");
  auto sig = base64_decode(l[1]);
  auto global = base64_decode(l[3]);
  // 74 bytes: "ED", the 8-byte key id and the 64-byte signature; the global signature is 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return refuse("it is not a minisign signature");
  if (sig->substr(0, 2) != "ED") return refuse("it does not sign the file's hash (sign with minisign's default)");
  if (std::memcmp(sig->data() + 2, key.id.data(), key.id.size()) != 0) return refuse("it is signed by another key");
  const auto* raw = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  // The message that is signed is the 64-byte digest itself, not the file.
  std::string_view hash(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!ed25519_verify(key.key, hash, raw)) return refuse("it is not the signature of this file");
  // The trusted comment is signed together with the file's signature.
  std::string_view trusted = l[2].substr(kTrusted.size());
  // Everything from offset 10 is the 64-byte signature, which is followed by the comment text
  // exactly as it appears after its prefix.
  std::string both = sig->substr(10) + std::string(trusted);
  if (!ed25519_verify(key.key, both, reinterpret_cast<const unsigned char*>(global->data())))
    return refuse("its trusted comment is not signed");
  // The comparison is exact, so a release signed for another version is refused here.
  if (trusted != comment) return core::unexpected("its trusted comment is not \"" + std::string(comment) + "\"");
  return {};
}

}  // namespace signature
