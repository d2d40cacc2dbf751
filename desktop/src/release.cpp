#include "release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace release {

namespace {

constexpr std::size_t kBlock = 512;

std::string_view field(std::string_view header, std::size_t at, std::size_t len) {
  std::string_view f = header.substr(at, len);
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

bool octal(std::string_view text, std::size_t& out) {
  out = 0;
  bool any = false;
  for (char c : text) {
    if (c == ' ') continue;
    if (c < '0' || c > '7' || out > (SIZE_MAX >> 3)) return false;
    out = out * 8 + static_cast<std::size_t>(c - '0');
    any = true;
  }
  return any;
}

// A new file written beside its final name, removed unless it was renamed into place.
class Staged {
 public:
  Staged(std::filesystem::path final_path, std::filesystem::path temp) : final_(std::move(final_path)), temp_(std::move(temp)) {}
  Staged(Staged&& o) noexcept : final_(std::move(o.final_)), temp_(std::move(o.temp_)) { o.temp_.clear(); }
  Staged& operator=(Staged&&) = delete;
  ~Staged() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  core::Result<void, std::string> commit() {
    if (::rename(temp_.c_str(), final_.c_str()) != 0)
      return core::unexpected("could not replace " + final_.string() + ": " + std::strerror(errno));
    temp_.clear();
    return {};
  }

 private:
  std::filesystem::path final_, temp_;
};

core::Result<Staged, std::string> stage(const std::filesystem::path& dir, const File& file) {
  std::string pattern = (dir / ("." + file.name + ".update-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  auto failed = [&](const char* what) {
    return core::unexpected("could not " + std::string(what) + " " + (dir / file.name).string() + ": " + std::strerror(errno));
  };
  if (fd < 0) return failed("write the new");
  Staged staged(dir / file.name, pattern);
  std::size_t done = 0;
  while (done < file.bytes.size()) {
    ssize_t n = ::write(fd, file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = failed("write the new");
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    auto e = failed("write the new");
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return failed("write the new");
  return staged;
}

}  // namespace

core::Result<std::vector<File>, std::string> unpack(std::string_view archive) {
  auto damaged = [](const std::string& why) { return core::unexpected("the release archive is damaged: " + why); };
  std::vector<File> files;
  std::size_t at = 0;
  for (;;) {
    if (archive.size() - at < kBlock) return damaged("it ends early");
    std::string_view header = archive.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // the end marker
    if (field(header, 257, 6).substr(0, 5) != "ustar") return damaged("not a ustar archive");
    std::string name(field(header, 0, 100));
    if (name.starts_with("./")) name.erase(0, 2);
    std::size_t size = 0;
    if (!octal(field(header, 124, 12), size)) return damaged("a bad size");
    char type = header[156];
    if ((type != '0' && type != '\0') || !field(header, 345, 155).empty())
      return damaged(name + " is not a plain file");
    if (std::find(kProgramFiles.begin(), kProgramFiles.end(), name) == kProgramFiles.end())
      return damaged("unexpected file " + name);
    if (std::any_of(files.begin(), files.end(), [&](const File& f) { return f.name == name; }))
      return damaged(name + " appears twice");
    at += kBlock;
    if (archive.size() - at < size) return damaged("it ends early");
    files.push_back({name, std::string(archive.substr(at, size))});
    at = std::min(archive.size(), at + (size + kBlock - 1) / kBlock * kBlock);
  }
  if (files.size() != kProgramFiles.size()) return damaged("program files are missing");
  return files;
}

core::Result<void, std::string> install(const std::filesystem::path& dir, const std::vector<File>& files) {
  std::vector<Staged> staged;
  for (const File& f : files) {
    auto s = stage(dir, f);
    if (!s) return core::unexpected(std::move(s).error());
    staged.push_back(std::move(*s));
  }
  for (Staged& s : staged)
    if (auto r = s.commit(); !r) return r;
  // The renames last only once the folder itself is on disk.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace release
