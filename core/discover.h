#pragma once
// Finding a feed behind what a reader typed: the typed text as a web address, the feeds a web
// page announces, and the usual feed paths of a site, in the order they are tried.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/url.h"

namespace discover {

// Tried after the announced feeds, in this order, each resolved against the page's address.
inline constexpr std::array<std::string_view, 7> USUAL_PATHS = {
    "/feed", "/rss", "/feed.xml", "/rss.xml", "/atom.xml", "/index.xml", "/feed.json"};

// The media types of announced feeds (compared ignoring ASCII case; parameters do not match).
inline constexpr std::array<std::string_view, 4> FEED_TYPES = {
    "application/rss+xml", "application/atom+xml", "application/feed+json", "application/json"};

// The text trimmed of white space and parsed as an absolute address; without a scheme it is
// read as "https://" and the text. Only http and https addresses are accepted. "host:8080"
// names the scheme "host" and is refused.
std::optional<url::Url> parse_input(std::string_view text);

// Every <link> with rel, type and href attributes whose rel holds the token "alternate" and
// whose type is one of FEED_TYPES, its href resolved against `page`; in document order,
// repeats kept, hrefs that do not resolve left out.
std::vector<url::Url> feed_links(std::string_view html, const url::Url& page);

// The addresses to try when `body`, fetched from `page` (the final address), is not a feed:
// the announced feeds (the body read as UTF-8, invalid bytes replaced), then each of
// USUAL_PATHS whose address is not listed yet.
std::vector<url::Url> candidates(std::string_view body, const url::Url& page);

}  // namespace discover
