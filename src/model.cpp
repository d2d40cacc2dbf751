/*
 * Turns library records into the JSON the web API writes, using ordered_json so members keep the
 * order they are set in. Absent optional values become null and times become RFC 3339 text through
 * two small helpers, and ids are never written. Listed and opened articles share one summary
 * writer, after which an opened article adds its content.
 */
#include "model.h"

#include <nlohmann/json.hpp>

namespace model {

namespace {

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json opt_time(const std::optional<core::Instant>& t) {
  return t ? nlohmann::ordered_json(core::format_rfc3339(*t)) : nlohmann::ordered_json(nullptr);
}

// Replaces whatever j held with an empty object, so the members come out in exactly the order they
// are assigned below.
void put_summary(nlohmann::ordered_json& j, const ItemSummary& s) {
  j = nlohmann::ordered_json::object();
  j["slug"] = s.slug;
  j["feed_slug"] = s.feed_slug;
  j["feed_title"] = s.feed_title;
  j["url"] = s.url ? nlohmann::ordered_json(s.url->href()) : nlohmann::ordered_json(nullptr);
  j["title"] = opt_text(s.title);
  j["author"] = opt_text(s.author);
  j["summary"] = opt_text(s.summary);
  j["published_at"] = core::format_rfc3339(s.published_at);
  j["fetched_at"] = core::format_rfc3339(s.fetched_at);
  j["read_at"] = opt_time(s.read_at);
  j["starred_at"] = opt_time(s.starred_at);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Folder& f) {
  j = nlohmann::ordered_json{{"slug", f.slug}, {"name", f.name}};
}

void to_json(nlohmann::ordered_json& j, const SidebarFeed& f) {
  j = nlohmann::ordered_json::object();
  j["slug"] = f.slug;
  j["title"] = f.title;
  j["url"] = f.url.href();
  j["site_url"] =
      f.site_url ? nlohmann::ordered_json(f.site_url->href()) : nlohmann::ordered_json(nullptr);
  j["unread"] = f.unread;
  j["last_error"] = opt_text(f.last_error);
}

void to_json(nlohmann::ordered_json& j, const ItemSummary& s) { put_summary(j, s); }

void to_json(nlohmann::ordered_json& j, const Item& i) {
  // An Item is an ItemSummary, so the summary members come first and content_html is appended
  // last.
  put_summary(j, i);
  j["content_html"] = i.content_html ? nlohmann::ordered_json(i.content_html->str())
                                     : nlohmann::ordered_json(nullptr);
}

}  // namespace model
