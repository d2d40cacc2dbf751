// Sanitiser throughput on the shapes of article a feed carries: marked-up bodies, plain-text
// summaries, and excerpts of cleaned bodies (through the shortcut and through a parse).
#include <chrono>
#include <cstdio>
#include <string>

#include "core/sanitize.h"
#include "core/url.h"

namespace {

template <class F>
void measure(const char* name, const std::string& input, F&& run) {
  constexpr double kSeconds = 1.5;
  std::size_t bytes = 0, out = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> secs{};
  do {
    for (int i = 0; i < 20; ++i) {
      out += run(input);
      bytes += input.size();
    }
    secs = std::chrono::steady_clock::now() - start;
  } while (secs.count() < kSeconds);
  std::printf("%-24s %8.1f MB/s  (%zu-byte input, %zu output bytes)\n", name,
              static_cast<double>(bytes) / secs.count() / 1e6, input.size(), out);
}

std::string article() {
  const std::string block =
      "<p>Lorem ipsum dolor sit amet, <a href=\"/2024/05/other-post/?ref=feed&amp;x=1\" "
      "class=\"link\" rel=\"nofollow\">consectetur</a> adipiscing elit, sed do <em>eiusmod</em>"
      " tempor incididunt ut labore et dolore magna aliqua.</p>\n"
      "<figure class=\"wp-block-image\"><img src=\"../uploads/photo.jpg\" alt=\"A photo\" "
      "width=\"800\" height=\"600\" srcset=\"photo-2x.jpg 2x\" loading=\"lazy\">"
      "<figcaption>Caption &amp; credit</figcaption></figure>\n"
      "<ul><li>First <strong>point</strong></li><li>Second point</li></ul>\n"
      "<div class=\"content\" style=\"margin:0\"><span>Duis aute irure dolor in reprehenderit "
      "in voluptate velit esse cillum dolore eu fugiat nulla pariatur.</span></div>\n"
      "<pre><code>int main() { return 0; }</code></pre>\n"
      "<script>window.analytics && analytics.track('view');</script>\n";
  std::string html;
  while (html.size() < 20000) html += block;
  return html;
}

std::string plain_summary() {
  std::string text;
  while (text.size() < 2000)
    text += "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia. ";
  return text;
}

}  // namespace

int main() {
  const auto base = *url::Url::parse("https://blog.example/2024/05/a-post/");
  const std::string body = article();
  const std::string summary = plain_summary();
  const std::string cleaned = core::sanitize::clean(body, base);

  measure("clean article", body,
          [&](const std::string& s) { return core::sanitize::clean(s, base).size(); });
  measure("clean plain summary", summary,
          [&](const std::string& s) { return core::sanitize::clean(s, base).size(); });
  measure("excerpt of clean", cleaned,
          [](const std::string& s) { return core::sanitize::excerpt(s, 280)->size(); });
  measure("excerpt by parse", cleaned,
          [](const std::string& s) { return core::sanitize::excerpt_by_parse(s, 280)->size(); });
}
