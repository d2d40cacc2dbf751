/*
 * Runs the update cycle on its own thread. `install_newer` makes one attempt, and
 * `keep_up_to_date` repeats it with a wait between attempts until a version installs or a stop is
 * requested. The installed version is kept in a `ReadyVersion` shared with the `page-ready`
 * handler.
 */
#include "update.h"

#include <condition_variable>
#include <memory>

namespace update {

bool Hooks::wait_or_stop(std::chrono::seconds d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local condition variable and the predicate is always false, so only the
  // timeout or a stop request ends the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

core::Result<std::optional<std::string>, std::string> install_newer(const Updater& updater, const std::stop_token& stop) {
  auto found = updater.check(stop);
  if (!found) return core::unexpected(std::move(found).error());
  // An empty optional means the service has no newer release, which is not an error.
  if (!*found) return std::optional<std::string>();
  auto archive = updater.download(**found, stop);
  if (!archive) return core::unexpected(std::move(archive).error());
  if (auto installed = updater.install(*archive); !installed) return core::unexpected(std::move(installed).error());
  return std::optional<std::string>((*found)->version);
}

std::jthread keep_up_to_date(bridge::Bridge& bridge, Updater updater, Hooks hooks) {
  auto ready = std::make_shared<ReadyVersion>();
  bridge.listen("page-ready", [ready, announce = hooks.announce] {
    // A page that loads after the announcement still learns of the installed version here.
    if (auto v = ready->get()) announce(update_ready(*v));
  });
  bridge.listen("restart-to-update", hooks.restart);
  return std::jthread([ready, updater = std::move(updater), hooks = std::move(hooks)](std::stop_token stop) {
    for (;;) {
      auto attempt = install_newer(updater, stop);
      // A stop aborts a transfer, so the check comes before the result is read and that abort is
      // never reported.
      if (stop.stop_requested()) return;
      if (attempt && *attempt) {
        // The version is stored before it is announced, so a `page-ready` arriving afterwards
        // finds it; the loop then ends, with no further checks.
        ready->set(**attempt);
        hooks.announce(update_ready(**attempt));
        return;
      }
      if (!attempt) hooks.report("could not update larkspindle: " + attempt.error() + "\n");
      if (!hooks.wait(kInterval, stop)) return;
    }
  });
}

}  // namespace update
