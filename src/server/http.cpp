/*
 * Headers keeps fields in arrival order with their names lower-cased on add. get, count and remove
 * compare names exactly, so callers must pass lower case. Response::bytes returns a view of
 * whichever non-streamed body the response holds.
 */
#include "server/http.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace server {

void Headers::add(std::string name, std::string value) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  // Every field of that name is removed, not only the first.
  std::erase_if(fields_, [&](const auto& f) { return f.first == name; });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return std::size_t(std::count_if(fields_.begin(), fields_.end(),
                                   [&](const auto& f) { return f.first == name; }));
}

std::string_view Response::bytes() const {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  if (const auto* b = std::get_if<StaticBytes>(&body)) return b->bytes;
  if (const auto* b = std::get_if<SharedBytes>(&body)) return *b->bytes;
  // A streamed body has no fixed bytes, so the view is empty.
  return {};
}

Response plain_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response server_busy() { return plain_text(503, "server busy: too many request bodies at once"); }

std::string http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r writes UTC into the local tm rather than into shared static storage.
  gmtime_r(&now, &tm);
  char buf[32];
  // The result has a fixed width of 29 characters, such as "Sun, 01 Jan 2000 00:00:00 GMT", so 32
  // bytes always hold it.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace server
