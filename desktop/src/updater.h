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

#include "config.h"
#include "core/result.h"

namespace update {

struct Release {
  std::string version;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // The endpoint, key and running version come from `config`; `install_dir` holds the
  // program files that an installation replaces (empty: unknown, so nothing is installed).
  Updater(const desktop::AppConfig& config, std::filesystem::path install_dir);

  // A release newer than the running version, or nothing.
  core::Result<std::optional<Release>, std::string> check(const std::stop_token& stop) const;
  // The release archive, once its signature has been checked.
  core::Result<std::string, std::string> download(const Release& release, const std::stop_token& stop) const;
  core::Result<void, std::string> install(const std::string& archive) const;

 private:
  desktop::UpdaterSettings settings_;
  desktop::Version current_;
  std::filesystem::path install_dir_;
};

}  // namespace update
