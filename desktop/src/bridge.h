#pragma once
// The page bridge: the object `window.__LARKSPINDLE_BRIDGE__` that the page's desktop module
// uses (listen, emit, getVersion), and the shell's side of it. Only pages of the application's
// own origin get the object, and messages from any other page are refused.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "platform/platform.h"

namespace bridge {

// The script that defines the bridge in a page of `app`'s origin and does nothing elsewhere.
std::string script(const url::Url& app);

// The script that hands `event` with `payload` to the page's listeners.
std::string dispatch_script(std::string_view event, const nlohmann::json& payload);

class Bridge {
 public:
  using Listener = std::function<void()>;

  Bridge(url::Url app, std::string version) : app_(std::move(app)), version_(std::move(version)) {}

  // Every `event` the page emits from now on runs `fn`; the payload is not read.
  void listen(const std::string& event, Listener fn) { listeners_[event].push_back(std::move(fn)); }

  // One message from the page at `page_url`: the version query or an event.
  platform::BridgeReply handle(const std::string& page_url, const std::string& message) const;

 private:
  url::Url app_;
  std::string version_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

}  // namespace bridge
