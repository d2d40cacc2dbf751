#pragma once
// Dates as feeds write them: RFC 822/2822 (RSS) and RFC 3339/ISO 8601 (Atom, JSON Feed,
// Dublin Core), each with the slips that real feeds make.
#include <optional>
#include <string_view>

#include "core/time.h"

namespace core::parse::date {

// "Tue, 10 Jun 2003 04:00:00 GMT" and its variants: weekday missing or wrong (ignored),
// one-digit day, two- or three-digit year, month before day, full month names, missing
// seconds or time, named, military or numeric zones (with or without a colon), a missing
// zone (UTC), comments in parentheses, AM/PM.
std::optional<Instant> rfc2822(std::string_view text);

// "2003-06-10T04:00:00.5+02:00" and its variants: 't' or a space for 'T', missing seconds
// or time, fractions of any length, zones Z, +hh:mm, +hhmm, +hh or none (UTC).
std::optional<Instant> rfc3339(std::string_view text);

// Whichever of the two the text looks like, then the other.
std::optional<Instant> parse(std::string_view text);

}  // namespace core::parse::date
