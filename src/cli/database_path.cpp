/*
 * Picks the library file: an explicit path wins, else a fixed name under the per-user data
 * directory. That directory comes from XDG_DATA_HOME or from the home directory, depending on the
 * platform. The home directory itself falls back from $HOME to the password database. The folder
 * that will hold the file is created before the path is returned.
 */
#include "cli/database_path.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

namespace cli {

namespace {

std::optional<std::filesystem::path> home_dir(const Env& env) {
  if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  // getpwuid_r keeps this free of shared static buffers.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; a 16384-byte buffer is used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_dir(const Env& env) {
#ifdef __APPLE__
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  // A relative or empty XDG_DATA_HOME is not absolute, so it is ignored in favour of the home
  // directory.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg);
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
#endif
}

core::Result<std::filesystem::path, Error> database_path(const std::optional<std::filesystem::path>& given,
                                                         const Env& env) {
  std::filesystem::path path;
  if (given) {
    path = *given;
  } else {
    auto dir = data_dir(env);
    if (!dir) return core::unexpected(Error("could not find a data directory; pass --db"));
    path = *dir / "larkspindle" / "larkspindle.db";
  }
  std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent, so nothing is created; create_directories reports no error
  // when the folder already exists.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return core::unexpected(Error(ec.message()));
  }
  return path;
}

}  // namespace cli
