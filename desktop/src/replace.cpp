#include "replace.h"

#include <unistd.h>

#include <system_error>

namespace replace {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

}  // namespace

core::Result<std::filesystem::path, std::string> file_behind(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path at = path;
  for (int followed = 0;; ++followed) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(at, ec);
    if (st.type() == fs::file_type::not_found) return at;  // made there, or refused there
    if (ec) return core::unexpected(ec.message());
    if (st.type() != fs::file_type::symlink) return at;
    if (followed == kMostLinks)
      return core::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    fs::path to = fs::read_symlink(at, ec);
    if (ec) return core::unexpected(ec.message());
    // Not made lexical: "../" in a link goes up from where the link really is.
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
}

bool keep_access(int fd, const struct stat& old) {
  mode_t mode = old.st_mode & 0777;
  struct stat now{};
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0)
    mode = (mode & 0707) | ((mode & 07) << 3);  // its users get what anyone else had
  return ::fchmod(fd, mode) == 0;
}

}  // namespace replace
