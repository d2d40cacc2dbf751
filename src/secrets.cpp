/*
 * Finds or creates a library's 32-byte key file and seals and opens secrets with ChaCha20-Poly1305
 * under it. Vault::beside reads the key file, or, when it is missing, draws random bytes and
 * installs them through create_key_file before building a Vault. Each stack copy of key bytes is
 * wiped with OPENSSL_cleanse once the Vault holds its own copy. Failures come back as VaultError:
 * Key for file or random-source trouble, with the path and error text, and Unreadable for a sealed
 * value that does not open.
 */
#include "secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace secrets {

namespace {

std::error_code last_errno() { return {errno, std::system_category()}; }

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting a failure (a write can surface only at close).
  bool close() {
    // fd_ is set to -1 before the close, so the destructor never closes this number a second time,
    // whether or not the close succeeded.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads up to `cap` bytes; fewer only at the end of the file.
bool read_up_to(int fd, std::uint8_t* buf, std::size_t cap, std::size_t& got) {
  got = 0;
  // EINTR is retried. A zero read ends the loop early, and that is how a short file shows in got:
  // a 20-byte file with cap 33 returns true with got 20.
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* buf, std::size_t len) {
  // write may accept fewer bytes than asked, so a partial count moves buf forward and shrinks len
  // until nothing is left.
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  // Example: "/data/lib.db" gives "/data", "/lib.db" gives "/", and "lib.db", which has no slash,
  // gives ".". This is the folder that gets the new entry and is fsynced afterwards.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the key file atomically and durably: a 0600 temporary file in the same folder is
// written and fsynced, then linked to the final name (which fails if the name exists, so two
// processes never both install a key), then the folder is fsynced. Readers therefore never see
// a key file that is shorter than 32 bytes.
core::Result<void, VaultError> create_key_file(const std::string& path,
                                               const std::array<std::uint8_t, 32>& key) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp creates with mode 0600 and O_EXCL.
  int raw = ::mkstemp(tmp.data());
  if (raw < 0) return core::unexpected(VaultError::key(path, last_errno()));
  Fd fd(raw);
  // This runs on every return, including the successful one. Once link has added the final name,
  // removing the temporary name leaves the key file in place.
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink_tmp{tmp};

  // If any of these three steps fails, the function returns before the link, so no final name ever
  // points at a partial key.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !write_all(fd.get(), key.data(), key.size()) ||
      ::fsync(fd.get()) != 0)
    return core::unexpected(VaultError::key(path, last_errno()));
  if (!fd.close()) return core::unexpected(VaultError::key(path, last_errno()));
  if (::link(tmp.c_str(), path.c_str()) != 0)
    return core::unexpected(VaultError::key(path, last_errno()));

  // Fsyncing the folder makes the new directory entry durable. Without it, a crash could lose the
  // name even though the file's bytes reached the disk.
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0)
    return core::unexpected(VaultError::key(path, last_errno()));
  return {};
}

// The lead byte gives n continuation bytes and its payload bits. Each continuation byte must match
// 10xxxxxx. The code point is then refused if it is overlong, above U+10FFFF or a surrogate; for
// example, C0 80 decodes to 0, which is below 0x80, the minimum for n = 1.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + n, so it must lie below size; a sequence cut off at the
    // end of the string fails here.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr char32_t kMinFor[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

VaultError VaultError::key(std::string path, std::error_code code, std::string io_text) {
  VaultError e;
  e.kind_ = Kind::Key;
  e.path_ = std::move(path);
  e.io_code_ = code;
  e.io_text_ = std::move(io_text);
  return e;
}

VaultError VaultError::key(std::string path, std::error_code code) {
  return key(std::move(path), code, code.message());
}

VaultError VaultError::unreadable() { return VaultError(); }

std::string VaultError::message() const {
  if (kind_ == Kind::Key)
    return "could not read or create the encryption key at " + path_ + ": " + io_text_;
  return "a saved secret could not be decrypted; save it again";
}

std::optional<std::string> VaultError::source() const {
  if (kind_ == Kind::Key) return io_text_;
  return std::nullopt;
}

std::string key_path(std::string_view library_path) {
  return std::string(library_path) + ".key";
}

core::Result<Vault, VaultError> Vault::beside(std::string_view library_path) {
  const std::string path = key_path(library_path);
  std::array<std::uint8_t, kKeyLen> key{};

  // An existing key file is always used. Only ENOENT leads to creating one, so a file that exists
  // but cannot be opened is reported rather than replaced.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    // One byte more than a key, to tell a longer file from a key.
    std::uint8_t buf[kKeyLen + 1];
    std::size_t got = 0;
    if (!read_up_to(fd.get(), buf, sizeof buf, got))
      return core::unexpected(VaultError::key(path, last_errno()));
    if (got != kKeyLen) {
      OPENSSL_cleanse(buf, sizeof buf);
      return core::unexpected(VaultError::key(
          path, std::make_error_code(std::errc::invalid_argument), std::string(kInvalidKeyText)));
    }
    std::copy(buf, buf + kKeyLen, key.begin());
    OPENSSL_cleanse(buf, sizeof buf);
    Vault v(key);
    OPENSSL_cleanse(key.data(), key.size());
    return v;
  }
  // Nothing since the open has touched errno, so it still says why the open failed. Any failure
  // other than a missing file is returned as is.
  if (errno != ENOENT) return core::unexpected(VaultError::key(path, last_errno()));

  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return core::unexpected(VaultError::key(path, std::make_error_code(std::errc::io_error),
                                            "the random source failed"));
  // If another process links its key first, link fails with EEXIST and that error is returned. The
  // random bytes are wiped in either case.
  if (auto r = create_key_file(path, key); !r) {
    OPENSSL_cleanse(key.data(), key.size());
    return core::unexpected(std::move(r).error());
  }
  Vault v(key);
  OPENSSL_cleanse(key.data(), key.size());
  return v;
}

Vault::~Vault() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::vector<std::uint8_t> Vault::seal(std::string_view text) const {
  // Layout: the 12-byte nonce, then ciphertext as long as the text, then the 16-byte tag. Example:
  // a 5-byte text gives 12 + 5 + 16 = 33 bytes.
  std::vector<std::uint8_t> out(kNonceLen + text.size() + kTagLen);
  // A nonce must never repeat under one key; without a working random source there is no safe
  // way to seal, so stop rather than store a value sealed with a guessable nonce.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceLen)) != 1) {
    std::fputs("fatal: the random source failed while sealing a secret\n", stderr);
    std::abort();
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                                      out.data()) == 1;
  if (ok && !text.empty())
    ok = EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                           reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + text.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                           out.data() + kNonceLen + text.size()) == 1;
  if (!ok) {
    // Only an allocation failure gets here.
    std::fputs("fatal: could not seal a secret\n", stderr);
    std::abort();
  }
  return out;
}

// The first 12 bytes are the nonce and the last 16 the tag. The tag is set before DecryptFinal_ex,
// which is where authenticity is checked.
core::Result<std::string, VaultError> Vault::open(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kNonceLen + kTagLen) return core::unexpected(VaultError::unreadable());
  const std::size_t n = sealed.size() - kNonceLen - kTagLen;
  std::string text(n, '\0');
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(sealed.end() - kTagLen, sealed.end(), tag.begin());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(),
                                      sealed.data()) == 1;
  if (ok && n > 0)
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(text.data()), &len,
                           sealed.data() + kNonceLen, static_cast<int>(n)) == 1;
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen),
                           tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(text.data()) + n, &len) ==
           1;
  // The decrypted bytes are wiped before Unreadable is returned, so a forged value, a value from
  // another key, or non-UTF-8 text leaves no plaintext in the discarded string.
  if (!ok || !valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return core::unexpected(VaultError::unreadable());
  }
  return text;
}

}  // namespace secrets
