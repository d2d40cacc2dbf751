#pragma once
// A release archive: a POSIX tar (ustar) of the program files, each a regular file at the top
// level; and putting those files in place of the installed ones.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace release {

// The files a release must carry, each exactly once, and may carry.
inline const std::vector<std::string> kProgramFiles = {"larkspindle-desktop", "larkspindle-cli"};

struct File {
  std::string name;
  std::string bytes;
};

// The archive's files; the error says what is wrong with it.
core::Result<std::vector<File>, std::string> unpack(std::string_view archive);

// Replaces each file in `dir` by writing the new one beside it and renaming it over the old
// one, so that a program file is either the old one or the new one, never a part. Every new
// file is written before the first is renamed: a failure while writing changes nothing.
core::Result<void, std::string> install(const std::filesystem::path& dir, const std::vector<File>& files);

}  // namespace release
