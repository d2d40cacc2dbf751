#include "release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "replace.h"

namespace release {

namespace {

constexpr std::size_t kBlock = 512;

std::string_view field(std::string_view header, std::size_t at, std::size_t len) {
  std::string_view f = header.substr(at, len);
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

bool octal(std::string_view text, std::uint64_t& out) {
  out = 0;
  bool any = false;
  for (char c : text) {
    if (c == ' ') continue;
    if (c < '0' || c > '7' || out > (UINT64_MAX >> 3)) return false;
    out = out * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return any;
}

std::string os_error() { return std::strerror(errno); }

// Reads exactly `n` bytes at `at`; false at the file's end or on an error.
bool read_at(int fd, char* into, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies a member's bytes to `out` without holding them: in the kernel where it can, else
// through a small buffer.
bool copy_member(int archive, const Member& m, int out) {
  auto at = static_cast<off_t>(m.offset);
  std::uint64_t left = m.size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(archive, &at, out, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  std::array<char, 1 << 16> buf;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (!read_at(archive, buf.data(), want, static_cast<std::uint64_t>(at))) return false;
    for (std::size_t done = 0; done < want;) {
      ssize_t n = ::write(out, buf.data() + done, want - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    at += static_cast<off_t>(want);
    left -= want;
  }
  return true;
}

// One program file on its way in: the new file written beside the old one, and the old one
// kept under a second name until the installation is over. Whatever is left over is removed.
class Replacement {
 public:
  Replacement(std::filesystem::path target) : target_(std::move(target)) {}
  Replacement(Replacement&& o) noexcept
      : target_(std::move(o.target_)), staged_(std::exchange(o.staged_, {})), kept_(std::exchange(o.kept_, {})) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() {
    if (!staged_.empty()) ::unlink(staged_.c_str());
    if (!kept_.empty()) ::unlink(kept_.c_str());
  }

  const std::filesystem::path& target() const { return target_; }

  core::Result<void, std::string> stage(int archive, const Member& m) {
    std::string pattern = sibling(".update-XXXXXX");
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) return failed("write the new");
    staged_ = pattern;
    if (!copy_member(archive, m, fd.get())) return failed("write the new");
    // A program file the reader set up keeps its access; a new one may be run by anyone.
    struct stat old{};
    bool replacing = ::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (!(replacing ? replace::keep_access(fd.get(), old) : ::fchmod(fd.get(), 0755) == 0)) return failed("write the new");
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return failed("write the new");
    return {};
  }

  // Keeps the old file under a second name; a target that cannot be kept cannot be put back,
  // so it is refused here, before anything has been renamed.
  core::Result<void, std::string> keep_old() {
    struct stat st{};
    if (::lstat(target_.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // a new program file: nothing to put back
      return failed("replace");
    }
    if (!S_ISREG(st.st_mode))
      return core::unexpected("could not replace " + target_.string() + ": it is not a program file");
    std::string kept = sibling(".previous");
    ::unlink(kept.c_str());  // left by an installation that was cut short
    if (::link(target_.c_str(), kept.c_str()) != 0) return failed("keep the old");
    kept_ = kept;
    return {};
  }

  core::Result<void, std::string> commit(const Rename& rename) {
    if (rename(staged_.c_str(), target_.c_str()) != 0) return failed("replace");
    staged_.clear();
    return {};
  }

  // Undoes `commit`: the old file back, or no file where there was none.
  core::Result<void, std::string> put_back(const Rename& rename) {
    int rc = kept_.empty() ? ::unlink(target_.c_str()) : rename(kept_.c_str(), target_.c_str());
    if (rc != 0) return failed("put back the old");
    kept_.clear();
    return {};
  }

 private:
  std::string sibling(const std::string& suffix) const {
    return (target_.parent_path() / ("." + target_.filename().string() + suffix)).string();
  }
  core::Unexpected<std::string> failed(const char* what) const {
    return core::unexpected("could not " + std::string(what) + " " + target_.string() + ": " + os_error());
  }

  std::filesystem::path target_;
  std::string staged_, kept_;
};

}  // namespace

core::Result<std::vector<Member>, std::string> members(int archive) {
  auto damaged = [](const std::string& why) { return core::unexpected("the release archive is damaged: " + why); };
  struct stat st{};
  if (::fstat(archive, &st) != 0) return core::unexpected("could not read the release archive: " + os_error());
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::vector<Member> found;
  std::uint64_t at = 0;
  std::string header(kBlock, '\0');
  for (;;) {
    if (total - at < kBlock || !read_at(archive, header.data(), kBlock, at)) return damaged("it ends early");
    if (header.find_first_not_of('\0') == std::string::npos) break;  // the end marker
    if (field(header, 257, 6).substr(0, 5) != "ustar") return damaged("not a ustar archive");
    std::string name(field(header, 0, 100));
    if (name.starts_with("./")) name.erase(0, 2);
    std::uint64_t size = 0;
    if (!octal(field(header, 124, 12), size)) return damaged("a bad size");
    char type = header[156];
    if ((type != '0' && type != '\0') || !field(header, 345, 155).empty())
      return damaged(name + " is not a plain file");
    if (std::find(kProgramFiles.begin(), kProgramFiles.end(), name) == kProgramFiles.end())
      return damaged("unexpected file " + name);
    if (std::any_of(found.begin(), found.end(), [&](const Member& m) { return m.name == name; }))
      return damaged(name + " appears twice");
    at += kBlock;
    if (total - at < size) return damaged("it ends early");
    found.push_back({name, at, size});
    at = std::min(total, at + (size + kBlock - 1) / kBlock * kBlock);
  }
  if (found.size() != kProgramFiles.size()) return damaged("program files are missing");
  return found;
}

core::Result<void, std::string> install(const std::filesystem::path& dir, int archive,
                                        const std::vector<Member>& members, const Rename& rename) {
  std::vector<Replacement> files;
  for (const Member& m : members) {
    Replacement& r = files.emplace_back(dir / m.name);
    if (auto staged = r.stage(archive, m); !staged) return staged;
  }
  for (Replacement& r : files)
    if (auto kept = r.keep_old(); !kept) return kept;

  for (std::size_t i = 0; i < files.size(); ++i) {
    auto replaced = files[i].commit(rename);
    if (replaced) continue;
    std::string error = replaced.error();
    for (std::size_t j = i; j-- > 0;)
      if (auto back = files[j].put_back(rename); !back) error += "; " + back.error();
    return core::unexpected(std::move(error));
  }
  // The renames last only once the folder itself is on disk.
  if (Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.get() >= 0) ::fsync(fd.get());
  return {};
}

}  // namespace release
