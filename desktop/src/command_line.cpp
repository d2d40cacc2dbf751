/*
 * Installs the command-line program as a symlink at a target path and reports the outcome in
 * dialogs. install_command_line looks for the program beside the running executable and first
 * tries install() directly. When that fails with a missing-path or permission error, it reruns the
 * work through the runner as a privileged shell command built by privileged_arguments. install
 * replaces only an existing symlink and refuses any other file at the target.
 */
#include "command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.h"
#include "process.h"

namespace command_line {

namespace {

// pkexec's status when the reader dismissed the password prompt.
constexpr int kPromptDismissed = 126;

constexpr std::string_view kSuccess = "Open a new terminal window and run `larkspindle --help` to get started.";
constexpr std::string_view kNotInstalled = "Only the installed app comes with the command line tool.";
constexpr std::string_view kFailed = "Couldn't install the command line tool. ";

// Errors are placed in the system category, which the retry test in install_command_line requires.
InstallError os_error(int err) {
  std::error_code ec(err, std::system_category());
  return {ec, ec.message()};
}

core::Result<void, InstallError> link(const std::filesystem::path& program, const std::filesystem::path& target) {
  if (::symlink(program.c_str(), target.c_str()) != 0) return core::unexpected(os_error(errno));
  return {};
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

core::Result<void, InstallError> install(const std::filesystem::path& program, const std::filesystem::path& target) {
  struct stat st{};
  // lstat inspects a symlink at the target itself, so even a dangling link is found and replaced.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return link(program, target);
    return core::unexpected(os_error(errno));
  }
  // A regular file is reported in the generic category, so it is never retried with privileges.
  if (!S_ISLNK(st.st_mode))
    return core::unexpected(InstallError{std::make_error_code(std::errc::file_exists),
                                         utf8::decode_lossy(target.native()) +
                                             " is already there, and it isn't larkspindle's."});
  if (::unlink(target.c_str()) != 0) return core::unexpected(os_error(errno));
  return link(program, target);
}

std::string shell_quoted(const std::filesystem::path& path) {
  // Each quote becomes '\'' (close, escaped quote, reopen): "it's" becomes 'it'\''s'.
  std::string out = "'";
  for (char c : utf8::decode_lossy(path.native())) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::vector<std::string> privileged_arguments(const std::filesystem::path& program,
                                              const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent, which would make mkdir fail.
  if (dir.empty()) dir = "/";
  // mkdir -p creates a missing directory, the ENOENT case, and ln -sfn replaces an existing link
  // rather than creating one inside a linked directory.
  return {"/bin/sh", "-c",
          "mkdir -p " + shell_quoted(dir) + " && ln -sfn " + shell_quoted(program) + " " + shell_quoted(target)};
}

void install_command_line(const Installer& in) {
  auto fail = [&](const std::string& reason) { in.dialog(std::string(kFailed) + reason, platform::DialogKind::Error); };
  auto exe = in.executable();
  if (!exe) {
    in.dialog(exe.error(), platform::DialogKind::Error);
    return;
  }
  // The program is expected in the executable's own directory under kProgramName.
  std::filesystem::path program = std::filesystem::path(*exe).replace_filename(kProgramName);
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) {
    in.dialog(std::string(kNotInstalled), platform::DialogKind::Error);
    return;
  }

  auto placed = install(program, in.target);
  if (placed) {
    in.dialog(std::string(kSuccess), platform::DialogKind::Info);
    return;
  }
  int code = placed.error().code.value();
  // Only a missing directory or denied permission can be helped by the privileged command.
  bool retry = placed.error().code.category() == std::system_category() &&
               (code == ENOENT || code == EACCES || code == EPERM);
  if (!retry) return fail(placed.error().text);

  auto ran = process::run(in.runner, privileged_arguments(program, in.target));
  if (!ran) return fail(ran.error());
  if (ran->status == 0) {
    in.dialog(std::string(kSuccess), platform::DialogKind::Info);
    return;
  }
  // A dismissed prompt shows no dialog.
  if (ran->status == kPromptDismissed) return;
  // The command's trimmed error output becomes the reason shown.
  fail(trimmed(utf8::decode_lossy(ran->err)));
}

}  // namespace command_line
