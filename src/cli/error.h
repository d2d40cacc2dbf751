#pragma once
// The command line's error: an outermost message and its chain of causes, printed once as
// "error: outer: cause: cause".
#include <string>
#include <utility>
#include <vector>

namespace cli {

class Error {
 public:
  // An empty chain; only for holders that need a default (core::Result<void, Error>).
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // From a typed error of the server library: its text, then its own causes.
  Error(std::string message, std::vector<std::string> causes) : Error(std::move(message)) {
    for (auto& c : causes) chain_.push_back(std::move(c));
  }

  // Wraps this error in a context message, which becomes the outermost.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }
  // "error: " and the chain joined with ": ", with the final newline.
  std::string line() const;

 private:
  std::vector<std::string> chain_;
};

}  // namespace cli
