#include "api/query.h"

#include "api/decode.h"

namespace api::query {
namespace {

std::string lossy_utf8(std::string_view text) {
  std::string out;
  while (auto bad = find_invalid_utf8(text)) {
    out.append(text.substr(0, bad->index));
    out.append("\xEF\xBF\xBD");
    text.remove_prefix(bad->index + bad->length);
  }
  out.append(text);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query.remove_prefix(amp == query.npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto name = pair.substr(0, eq);
    const auto value = eq == pair.npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(lossy_utf8(percent_decode(name, true)), lossy_utf8(percent_decode(value, true)));
  }
  return out;
}

}  // namespace api::query
