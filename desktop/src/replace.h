#pragma once
// A new file taking the place of one the reader has: it is written beside that file and renamed
// over it, and what the reader set up stays as it was.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace replace {

// The file that saving to `path` replaces: where its chain of symbolic links ends (a relative
// link read from its own folder), or `path` itself when it is no link. The end need not exist:
// saving onto a dangling link makes the file it names. The error says why there is no end.
core::Result<std::filesystem::path, std::string> file_behind(const std::filesystem::path& path);

// Gives the open file `fd` the access `old` had: its permission bits and its group. When the
// group cannot be kept, its members count as anyone else, so that nobody gains access. False
// when the mode could not be set; errno says why.
bool keep_access(int fd, const struct stat& old);

}  // namespace replace
