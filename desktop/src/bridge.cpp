/*
 * Builds the scripts injected into pages and answers the messages those pages post back. script()
 * puts the app's origin into a page script that returns early on any other origin. Otherwise it
 * defines a frozen bridge whose emit and getVersion post to the shell, plus a dispatch function
 * that dispatch_script() calls to reach the page's listeners. Bridge::handle refuses pages outside
 * the app. It answers "version" with the JSON-encoded version, and "emit" by running the listeners
 * registered for the event name.
 */
#include "bridge.h"

#include "links.h"

namespace bridge {

namespace {

// Dispatch iterates over a copy of each listener set, so listeners may unsubscribe during
// dispatch. A throwing listener is logged and the rest still run.
constexpr std::string_view kScript = R"js((() => {
  if (location.origin !== ORIGIN) return;
  const post = (message) => window.webkit.messageHandlers.larkspindle.postMessage(message);
  const listeners = new Map();
  const bridge = {
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return () => listeners.get(name).delete(entry);
    },
    emit(event, payload) {
      post({ cmd: "emit", event: String(event), payload: payload === undefined ? null : payload }).catch(() => {});
    },
    getVersion() {
      return post({ cmd: "version" });
    },
  };
  Object.defineProperty(window, "__LARKSPINDLE_BRIDGE__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__LARKSPINDLE_DISPATCH__", {
    value: (event, payload) => {
      for (const entry of [...(listeners.get(event) ?? [])]) {
        try { entry(payload); } catch (e) { console.error(e); }
      }
    },
  });
})();)js";

platform::BridgeReply refuse(std::string text) { return {false, std::move(text)}; }

}  // namespace

std::string script(const url::Url& app) {
  std::string s(kScript);
  std::string origin = nlohmann::json(app.origin()).dump();
  // The JSON dump yields a quoted, escaped string that is a valid script literal. find is
  // case-sensitive, so "location.origin" does not match the placeholder.
  s.replace(s.find("ORIGIN"), 6, origin);
  return s;
}

std::string dispatch_script(std::string_view event, const nlohmann::json& payload) {
  // The guard makes the call a no-op in pages where the bridge script returned early.
  return "window.__LARKSPINDLE_DISPATCH__ && window.__LARKSPINDLE_DISPATCH__(" + nlohmann::json(event).dump() + ", " +
         payload.dump() + ");";
}

platform::BridgeReply Bridge::handle(const std::string& page_url, const std::string& message) const {
  auto page = url::Url::parse(page_url);
  if (!page || !links::is_app_url(app_, *page)) return refuse("the desktop shell answers only its own page");
  // With exceptions off, malformed input parses to a discarded value, which is not an object and
  // is refused below.
  auto json = nlohmann::json::parse(message, nullptr, false);
  auto cmd = json.is_object() ? json.find("cmd") : json.end();
  if (!json.is_object() || cmd == json.end() || !cmd->is_string()) return refuse("not a desktop command");
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "version") return {true, nlohmann::json(version_).dump()};
  if (name != "emit") return refuse("the desktop shell offers no command \"" + name + "\"");
  auto event = json.find("event");
  if (event == json.end() || !event->is_string()) return refuse("an event needs a name");
  // The payload is never read. Listeners run in registration order, and an event nobody listens
  // for still gets a successful null reply.
  if (auto it = listeners_.find(event->get_ref<const std::string&>()); it != listeners_.end())
    for (const auto& fn : it->second) fn();
  return {true, "null"};
}

}  // namespace bridge
