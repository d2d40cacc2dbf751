#pragma once
// The updater back end: asks the update service for a release newer than the running one,
// downloads it, verifies it against the configured key and installs it over the program files.
//
// The service's manifest (the configured endpoint) is JSON:
//   {"version": "0.1.59",
//    "platforms": {"linux-x86_64": {"url": "https://…/release.tar", "signature": "<Base64>"}}}
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "config.h"
#include "core/result.h"

namespace update {

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // the Base64 of the archive's minisign signature text
};

// A downloaded release archive: a file without a name in the program's folder, gone once
// closed, so an update never holds the archive in memory and leaves nothing behind.
class Archive {
 public:
  explicit Archive(int fd) : fd_(fd) {}
  Archive(Archive&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Archive& operator=(Archive&&) = delete;
  ~Archive();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Updater {
 public:
  // The endpoint, key and running version come from `config`; `install_dir` holds the
  // program files that an installation replaces (empty: unknown, so nothing is installed).
  Updater(const desktop::AppConfig& config, std::filesystem::path install_dir);

  // A release newer than the running version, or nothing.
  core::Result<std::optional<Release>, std::string> check(const std::stop_token& stop) const;
  // The release archive, its signature checked over the bytes as they arrived.
  core::Result<Archive, std::string> download(const Release& release, const std::stop_token& stop) const;
  core::Result<void, std::string> install(const Archive& archive) const;

 private:
  desktop::UpdaterSettings settings_;
  desktop::Version current_;
  std::filesystem::path install_dir_;
};

}  // namespace update
