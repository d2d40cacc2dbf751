/*
 * Parses a comma-separated filter of target and level directives and installs one process-wide
 * stderr logger, once. An event is written only when the installed filter enables its target at
 * its level, and events before install are dropped. The line's own text carries the level, target,
 * message and fields; the logger adds a UTC timestamp and flushes every line.
 */
#include "log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace logging {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// A target prefix matches at module boundaries only: "larkspindle" matches
// "larkspindle::poller" but not "larkspindlex".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// Names are padded to five characters so that the message columns line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

struct Output {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// The one process-wide output; set once by install, read by every event.
std::atomic<Output*>& output_slot() {
  static std::atomic<Output*> slot{nullptr};
  return slot;
}

}  // namespace

// Each part is "target=level", a bare level (the default for every target) or a bare target (all
// levels). Empty parts are skipped; one bad part, or no directive at all, rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      } else if (auto level = parse_level(part)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::Trace});
      } else {
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

// Used when LARKSPINDLE_LOG is unset or does not parse; only targets under larkspindle then get a
// directive, so every other target is off.
Filter Filter::fallback() { return *parse("larkspindle=info"); }

// The longest matching target wins, and a later one wins on equal length. The first bare level
// applies only when no target matches; with no match at all the event is off. With
// "warn,larkspindle::poller=debug", larkspindle::poller::x is judged by the debug directive and
// larkspindle by warn.
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (d.target.empty() ? best == nullptr
                         : target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
      best = &d;
  }
  return best && level >= best->level;
}

Filter filter_from_env() {
  if (const char* v = std::getenv("LARKSPINDLE_LOG")) {
    if (auto f = Filter::parse(v)) return *f;
  }
  return Filter::fallback();
}

// Only the first call takes effect, and a later filter is ignored. The logger's own level is
// trace, so every event the filter lets through is written.
void install(Filter filter) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto logger = std::make_shared<spdlog::logger>("larkspindle", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // Lives for the rest of the process: events may arrive from any thread until exit.
    output_slot().store(new Output{std::move(filter), std::move(logger)}, std::memory_order_release);
  });
}

// For example, Info, "larkspindle::poller", "fetched" and a field feed=x give " INFO
// larkspindle::poller: fetched feed=x", with values unquoted.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line = level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Acquire pairs with install's release store, so a non-null pointer is seen with a fully built
  // Output.
  Output* out = output_slot().load(std::memory_order_acquire);
  if (!out || !out->filter.enabled(target, level)) return;
  // Written at spdlog's info level whatever the event's level, which is already in the text.
  out->logger->info(format_line(level, target, message, fields));
}

}  // namespace logging
