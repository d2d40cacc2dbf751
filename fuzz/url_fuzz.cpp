// Parses the input alone and against a fixed base; whatever parses must serialise to an
// href that parses back to itself, with the same components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/url.h"

namespace {

void check_stable(const url::Url& u) {
  const auto again = url::Url::parse(u.href());
  if (!again || again->href() != u.href() || again->origin() != u.origin() ||
      again->host() != u.host() || again->pathname() != u.pathname() ||
      again->search() != u.search() || again->hash() != u.hash() ||
      again->username() != u.username() || again->password() != u.password()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = url::Url::parse("https://user:pw@example.org:8080/dir/page?q=1#f");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto u = url::Url::parse(input)) check_stable(*u);
  if (const auto u = url::Url::parse(input, &*base)) check_stable(*u);
  return 0;
}
