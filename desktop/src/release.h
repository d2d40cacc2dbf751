#pragma once
// A release archive: a POSIX tar (ustar) of the program files, each a regular file at the top
// level, read from a file; and putting those files in place of the installed ones.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace release {

// The files a release must carry, each exactly once, and may carry.
inline const std::vector<std::string> kProgramFiles = {"larkspindle-desktop", "larkspindle-cli"};

// A program file inside the archive: its bytes are `size` bytes from `offset`.
struct Member {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The program files of the archive in the open file `archive`; the error says what is wrong
// with it. Only the headers are read.
core::Result<std::vector<Member>, std::string> members(int archive);

// How a new file takes an old one's place; rename(2) unless a test says otherwise.
using Rename = std::function<int(const char* from, const char* to)>;

// Replaces the program files in `dir` by the archive's, both or neither: every new file is
// written beside its old one, and every old one kept under a second name, before the first
// rename; when a rename fails, the files already renamed are put back. A program file is
// therefore always a whole old or a whole new one, and a new one keeps the old one's access.
core::Result<void, std::string> install(const std::filesystem::path& dir, int archive,
                                        const std::vector<Member>& members, const Rename& rename = ::rename);

}  // namespace release
