#pragma once
// The header of one plain file in a POSIX tar, as `tar --format=ustar` writes it; shared by the
// release fixtures and the update benchmark.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace desktop_test {

inline std::string ustar_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  name.copy(h.data(), 99);
  std::snprintf(h.data() + 100, 8, "%07o", 0755);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  std::string("ustar\0" "00", 8).copy(h.data() + 257, 8);
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

}  // namespace desktop_test
