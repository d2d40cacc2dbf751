#pragma once
// The command-line installer: links the command-line program shipped beside the executable as
// /usr/local/bin/larkspindle, with administrator rights when the process lacks them, and tells
// the reader how it went.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "platform/platform.h"

namespace command_line {

inline constexpr std::string_view kMenuItemId = "install-command-line";
inline constexpr std::string_view kMenuItemText = "Install Command Line Tool\u2026";
inline constexpr std::string_view kProgramName = "larkspindle-cli";
inline constexpr std::string_view kTarget = "/usr/local/bin/larkspindle";
inline constexpr std::string_view kDialogTitle = "Command line tool";
// Asks for an administrator's password and runs one command as root.
inline constexpr std::string_view kPrivilegedRunner = "pkexec";

struct InstallError {
  std::error_code code;
  std::string text;
};

// Places at `target` a symbolic link to `program`, replacing a symbolic link that is there
// (wherever it points) but nothing else.
core::Result<void, InstallError> install(const std::filesystem::path& program, const std::filesystem::path& target);

// The path as one single-quoted word for the POSIX shell.
std::string shell_quoted(const std::filesystem::path& path);

// What the privileged runner is given: a shell that creates the target's folder and replaces
// whatever is at the target with the link.
std::vector<std::string> privileged_arguments(const std::filesystem::path& program,
                                              const std::filesystem::path& target);

struct Installer {
  std::function<core::Result<std::string, std::string>()> executable;  // the running program's path
  std::string runner{kPrivilegedRunner};
  std::filesystem::path target{kTarget};
  // Shows one dialog titled "Command line tool" and waits until it is dismissed.
  std::function<void(const std::string& message, platform::DialogKind kind)> dialog;
};

// One installation, reported in a dialog; a cancelled password prompt shows nothing.
void install_command_line(const Installer& installer);

}  // namespace command_line
