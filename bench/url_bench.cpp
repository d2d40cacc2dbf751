// Parsing speed for the shapes of address a feed carries: absolute links, links relative to
// the feed, and international hosts.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/url.h"

namespace {

// Parses every input kRounds times and prints the time per parse and the parse rate.
template <class F>
void measure(const char* name, const std::vector<std::string>& inputs, F&& parse) {
  constexpr int kRounds = 20000;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r) {
    for (const std::string& s : inputs) {
      const auto u = parse(s);
      // The href lengths are summed and printed so the parse results are used; a failed parse adds
      // 0.
      bytes += u ? u->href().size() : 0;
    }
  }
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
  // Total parses, for example 5 inputs × 20000 rounds = 100,000.
  const double n = static_cast<double>(kRounds) * static_cast<double>(inputs.size());
  std::printf("%-10s %8.1f ns/parse %10.0f parses/s  (%zu output bytes)\n", name,
              secs.count() * 1e9 / n, n / secs.count(), bytes);
}

}  // namespace

int main() {
  const std::vector<std::string> absolute = {
      "https://example.org/2024/05/01/a-long-article-title-with-words/",
      "http://blog.example.com/feed.xml",
      "https://www.example.net/posts/123?utm_source=rss&utm_medium=feed#comments",
      "HTTPS://Example.ORG:443/Path/To/Page.html",
      "https://cdn.example.com/images/photo%20one.jpg",
  };
  const std::vector<std::string> relative = {
      "../images/photo.jpg", "/2024/05/01/post/", "post.html?id=7", "#section-2",
      "//static.example.net/app.css",
  };
  // Hosts outside ASCII, which the parser has to convert.
  const std::vector<std::string> idn = {"https://bücher.example/", "https://例え.テスト/index"};
  // The feed's own address is the base that the relative links resolve against; &*base below
  // relies on this parse succeeding.
  const auto base = url::Url::parse("https://example.org/blog/feed/atom.xml");
  measure("absolute", absolute, [](const std::string& s) { return url::Url::parse(s); });
  measure("relative", relative, [&](const std::string& s) { return url::Url::parse(s, &*base); });
  measure("idn", idn, [](const std::string& s) { return url::Url::parse(s); });
}
