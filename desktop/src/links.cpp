/*
 * Decides whether an address stays in the window (same origin) and hands only web and mail
 * addresses to an external opener on a detached thread.
 */
#include "links.h"

#include <thread>

#include "process.h"

namespace links {

bool is_app_url(const url::Url& app, const url::Url& other) {
  std::string a = app.origin();
  // "null" is how an opaque origin serialises, so it is excluded explicitly.
  return a != "null" && a == other.origin();
}

bool may_open(const url::Url& address) {
  auto s = address.scheme();
  return s == "http" || s == "https" || s == "mailto";
}

void open(const std::string& opener, const url::Url& address) {
  if (!may_open(address)) return;
  std::thread([opener, href = address.href()] { (void)process::run(opener, {href}); }).detach();
}

}  // namespace links
