#include "cli/error.h"

namespace cli {

// Joins the chain outermost first; an empty chain gives just "error: " and the newline.
std::string Error::line() const {
  std::string out = "error: ";
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  out += '\n';
  return out;
}

}  // namespace cli
