#pragma once
// Structured log events: a level, a target (the module path, "larkspindle::poller"), a fixed
// message and named fields. Nothing is written until a program installs the output; the
// desktop shell never does.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// A filter in the form "level", "target" or "target=level", comma-separated; the directive with
// the longest matching target prefix decides, a bare level applies to every target.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  // "larkspindle=info", used when the environment gives no valid filter.
  static Filter fallback();
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: any target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Filter from LARKSPINDLE_LOG, else the fallback.
Filter filter_from_env();

// Installs the process-wide output to standard error, once; later calls do nothing.
void install(Filter filter);

using Field = std::pair<std::string_view, std::string_view>;

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}

// Formats one line as the output writes it, without the time stamp; for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

}  // namespace logging
