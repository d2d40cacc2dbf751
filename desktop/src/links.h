#pragma once
// The window's navigation policy: what stays in the window, and what goes to the system opener.
#include <string>
#include <string_view>

#include "core/url.h"

namespace links {

// Same origin (scheme, host and port); an opaque origin matches nothing.
bool is_app_url(const url::Url& app, const url::Url& other);

// Only http, https and mailto addresses are handed to the opener; anything else (javascript:,
// file:, data:, ...) could run or reveal something on this machine.
bool may_open(const url::Url& address);

// Hands the address to `opener` (a program found through the search path) on a thread of its
// own, so that an opener that waits for the browser never holds up the window; whether that
// worked is not reported. Addresses that may not be opened are dropped.
void open(const std::string& opener, const url::Url& address);

}  // namespace links
