#pragma once
// The update loop: a check at start and every six hours until a newer release has been
// installed, then the page is told (`update-ready`) and a restart waits for the reader's word
// (`restart-to-update`).
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "core/result.h"
#include "updater.h"

namespace update {

inline constexpr std::chrono::seconds kInterval{21600};

// The version this run has installed; set at most once.
class ReadyVersion {
 public:
  void set(std::string v) {
    std::lock_guard lock(m_);
    version_ = std::move(v);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(m_);
    return version_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> version_;
};

// The payload of `update-ready`: {"version":"…"}.
inline nlohmann::json update_ready(const std::string& version) { return {{"version", version}}; }

// One attempt: the version installed, nothing when there is no newer release, or the failure.
core::Result<std::optional<std::string>, std::string> install_newer(const Updater& updater, const std::stop_token& stop);

struct Hooks {
  std::function<void(const nlohmann::json& payload)> announce;  // emits `update-ready`; any thread
  std::function<void()> restart;
  std::function<void(const std::string& line)> report = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  // Waits `d` unless stopped first; false when stopped.
  std::function<bool(std::chrono::seconds d, const std::stop_token& stop)> wait = wait_or_stop;

  static bool wait_or_stop(std::chrono::seconds d, const std::stop_token& stop);
};

// Listens for `page-ready` and `restart-to-update` and starts the update task on a thread of
// its own (its transfers block). Dropping the returned thread stops the task.
std::jthread keep_up_to_date(bridge::Bridge& bridge, Updater updater, Hooks hooks);

}  // namespace update
