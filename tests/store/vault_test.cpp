// The key vault: the key file beside the library and sealed values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "secrets.h"
#include "store_fixture.h"

using secrets::Vault;
using secrets::VaultError;
using store_test::TempDir;

namespace {

// Reads the whole file as bytes. A file that cannot be opened reads as empty.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plants a key file of `size` 'k' bytes, so tests can check it is refused and left as it was.
void write_file(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'k');
}

// Aborts when the vault cannot be built, because every caller goes on to use the `Vault`.
// `ADD_FAILURE` records the message first so it shows in the output.
Vault vault(const std::string& library) {
  auto v = Vault::beside(library);
  if (!v) {
    ADD_FAILURE() << v.error().message();
    std::abort();
  }
  return *v;
}

}  // namespace

// The first `beside` creates the key file with owner-only permissions and 32 bytes. The second
// reads that file back rather than replacing it.
TEST(Vault, MissingKeyFileIsCreatedOwnerOnlyAndReadAgain) {
  TempDir dir;
  std::string lib = dir.file("lib.db");
  Vault first = vault(lib);
  EXPECT_EQ(secrets::key_path(lib), lib + ".key");

  struct stat st{};
  ASSERT_EQ(::stat((lib + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto key = read_file(lib + ".key");

  // A second build reads the same key: what one seals, the other opens.
  Vault second = vault(lib);
  EXPECT_EQ(second.open(first.seal("sk-secret")).value(), "sk-secret");
  EXPECT_EQ(read_file(lib + ".key"), key);
  // Nothing but the library's own files is left in the folder (no temporary file).
  std::vector<std::string> names;
  // `lib.db` itself is never created here; only the key file is expected.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"lib.db.key"}));
}

// Twenty rounds with eight threads racing to create the key. A thread either gets a vault and
// seals "x", or fails with the `Key` kind and `file_exists`.
TEST(Vault, ConcurrentFirstUsesNeverSealUnderTwoKeys) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::string lib = dir.file("lib.db");
    constexpr int kThreads = 8;
    std::vector<std::optional<std::vector<std::uint8_t>>> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes only its own slot of `sealed`, so the threads need no lock. `join`
      // orders those writes before the checks below.
      threads.emplace_back([&, i] {
        auto v = Vault::beside(lib);
        if (v) {
          sealed[i] = v->seal("x");
        } else {
          // The loser of the exclusive create fails once with the system's error.
          EXPECT_EQ(v.error().kind(), VaultError::Kind::Key);
          EXPECT_EQ(v.error().io_code(), std::errc::file_exists) << v.error().message();
        }
      });
    }
    for (auto& t : threads) t.join();
    // Every value sealed by any winner opens under the vault read after the race, so all winners
    // used the one key. At least one thread must win, and the folder must hold exactly one file.
    Vault winner = vault(lib);
    int opened = 0;
    for (const auto& s : sealed) {
      if (!s) continue;
      EXPECT_EQ(winner.open(*s).value(), "x");
      ++opened;
    }
    EXPECT_GE(opened, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// Sizes of 0, 31 and 33 bytes are all refused with the `Key` kind. The message is a fixed prefix,
// the key path, and `source()`. The file keeps its bytes, so the vault does not overwrite a bad
// key.
TEST(Vault, KeyFileOfAnotherSizeIsRefusedAndLeftAlone) {
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    TempDir dir;
    std::string lib = dir.file("lib.db");
    write_file(lib + ".key", size);
    auto v = Vault::beside(lib);
    ASSERT_FALSE(v) << size;
    EXPECT_EQ(v.error().kind(), VaultError::Kind::Key);
    EXPECT_EQ(v.error().message(), "could not read or create the encryption key at " + lib +
                                       ".key: the key file is not a valid key");
    EXPECT_EQ(v.error().source(), "the key file is not a valid key");
    EXPECT_EQ(read_file(lib + ".key"), std::vector<std::uint8_t>(size, 'k'));
  }
}

// The library's folder does not exist, so creating the key fails. The error keeps the system code,
// and the message ends with the system's text for that code.
TEST(Vault, KeyFileThatCannotBeCreatedCarriesTheSystemError) {
  TempDir dir;
  std::string lib = dir.file("no-such-folder/lib.db");
  auto v = Vault::beside(lib);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().io_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(v.error().message(), "could not read or create the encryption key at " + lib +
                                     ".key: No such file or directory");
}

// The same text sealed twice gives different bytes.
TEST(Vault, SealedValues) {
  TempDir dir;
  Vault v = vault(dir.file("lib.db"));

  auto a = v.seal("my key é");
  auto b = v.seal("my key é");
  EXPECT_NE(a, b);  // fresh nonces
  // Sealing adds 28 bytes to the byte length of the text; the é counts as its encoded bytes. The
  // empty text still seals to those 28 bytes and opens back as empty.
  EXPECT_EQ(a.size(), std::string("my key é").size() + 28);
  EXPECT_EQ(v.open(a).value(), "my key é");
  EXPECT_EQ(v.open(b).value(), "my key é");

  auto empty = v.seal("");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(v.open(empty).value(), "");
}

TEST(Vault, ValuesThatDoNotOpen) {
  TempDir dir;
  Vault v = vault(dir.file("lib.db"));
  Vault other = vault(dir.file("other.db"));
  auto sealed = v.seal("secret");

  // A value cut to 27 bytes is shorter than the 28 bytes that sealing adds.
  std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(11, 1),
      std::vector<std::uint8_t>(20, 7),  // never sealed; too short for a tag as well
      std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 27),
      other.seal("secret"),               // another key file
  };
  // Flips the low bit of the first byte, of the byte at offset 12, and of the last byte of an
  // authentic value.
  for (std::size_t i : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    auto tampered = sealed;
    tampered[i] ^= 0x01;
    bad.push_back(tampered);
  }
  bad.push_back(v.seal("\xff\xfe not text"));  // authentic, but not UTF-8
  // Each bad value fails the same way: `Unreadable` kind, one user-facing message, and no source
  // error.
  for (const auto& b : bad) {
    auto r = v.open(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VaultError::Kind::Unreadable);
    EXPECT_EQ(r.error().message(), "a saved secret could not be decrypted; save it again");
    EXPECT_FALSE(r.error().source());
  }
}
