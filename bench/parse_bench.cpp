// Feed parsing throughput and memory: real-looking feeds of 10 KB to 10 MB in each format,
// parsed and sanitised on one core. Prints MB/s per format and size, and for the 10 MB
// documents the peak of heap in use during a parse (every malloc of the process is counted,
// libxml2's and gumbo's included) against the document's size.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/parse.h"
#include "core/parse/formats.h"

// --- Counting allocator: the process's malloc family, forwarded to glibc. ---

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void count_in(void* p) {
  if (!p) return;
  std::size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void count_out(void* p) {
  if (p) g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  count_in(p);
  return p;
}
void* calloc(std::size_t a, std::size_t b) {
  void* p = __libc_calloc(a, b);
  count_in(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  count_out(old);
  void* p = __libc_realloc(old, n);
  count_in(p ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  count_out(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  void* p = __libc_memalign(align, n);
  count_in(p);
  return p;
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

// --- Real-looking feeds. ---

namespace {

const char* const kWords[] = {"the",     "reader",  "feed",    "morning", "garden",  "river",   "quiet",
                              "station", "harbour", "letters", "winter",  "lantern", "orchard", "market",
                              "a",       "of",      "and",     "with",    "under",   "across",  "little",
                              "évidemment", "naïve", "straße", "über",   "café",    "bridge",  "window"};

struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string sentence(Rng& r, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[r.below(std::size(kWords))];
  }
  return out;
}

// Appends every part; builds the documents without operator+ chains.
template <class... Parts>
void cat(std::string& out, const Parts&... parts) {
  (out += ... += parts);
}

// An article body as blogs write them: paragraphs with inline markup, relative links and
// images, a list, a quote, and the odd script, style attribute and iframe to be dropped.
std::string article(Rng& r, std::size_t n) {
  std::string h;
  const std::string id = std::to_string(n);
  for (int p = 0; p < 6; ++p) {
    h += "<p";
    if (r.below(4) == 0) h += " style=\"color:red\" class=\"lead\"";
    cat(h, ">", sentence(r, 20), " <a href=\"/posts/", id, "-", std::to_string(p), "\" onclick=\"track()\">",
        sentence(r, 3), "</a> <strong>", sentence(r, 4), "</strong>, <em>", sentence(r, 5), "</em> ",
        sentence(r, 18), ".</p>\n");
    if (p == 2)
      cat(h, "<figure><img src=\"images/", id, ".jpg\" alt=\"", sentence(r, 3),
          "\" width=\"640\" height=\"480\" srcset=\"a.jpg 2x\"><figcaption>", sentence(r, 6),
          "</figcaption></figure>\n");
    if (p == 3) cat(h, "<ul><li>", sentence(r, 6), "</li><li>", sentence(r, 7), "</li><li>", sentence(r, 5), "</li></ul>\n");
    if (p == 4) cat(h, "<blockquote><p>", sentence(r, 25), "</p></blockquote>\n");
  }
  if (r.below(3) == 0) h += "<script>var x = 1;</script><iframe src=\"https://ads.example/\"></iframe>\n";
  return h;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() * 5 / 4);
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string json_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 32);
  for (char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string date_rfc822(std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Tue, %02zu Jun 2024 %02zu:%02zu:00 +0200", 1 + n % 28, n % 24, n % 60);
  return buf;
}
std::string date_rfc3339(std::size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-06-%02zuT%02zu:%02zu:00+02:00", 1 + n % 28, n % 24, n % 60);
  return buf;
}

enum class Format { Rss, Atom, Rdf, Json };
const char* name_of(Format f) {
  switch (f) {
    case Format::Rss: return "RSS 2.0";
    case Format::Atom: return "Atom 1.0";
    case Format::Rdf: return "RSS 1.0";
    case Format::Json: return "JSON Feed";
  }
  return "";
}

std::string make_feed(Format f, std::size_t target) {
  Rng r;
  std::string d;
  d.reserve(target + 8192);
  switch (f) {
    case Format::Rss:
      d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\n<channel>\n"
          "<title>Bench Blog</title><link>https://bench.example/</link>"
          "<atom:link href=\"https://bench.example/feed.xml\" rel=\"self\"/><description>x</description>\n";
      break;
    case Format::Atom:
      d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
          "<title>Bench Blog</title><link href=\"https://bench.example/\"/><link rel=\"self\" href=\"/atom.xml\"/>"
          "<id>urn:bench</id><updated>2024-06-01T00:00:00Z</updated><author><name>Bench</name></author>\n";
      break;
    case Format::Rdf:
      d = "<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
          "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n"
          "<channel rdf:about=\"https://bench.example/\"><title>Bench Blog</title><link>https://bench.example/</link></channel>\n";
      break;
    case Format::Json:
      d = "{\"version\":\"https://jsonfeed.org/version/1.1\",\"title\":\"Bench Blog\",\"home_page_url\":\"https://bench.example/\",\"items\":[\n";
      break;
  }
  for (std::size_t n = 0; d.size() < target; ++n) {
    std::string title = sentence(r, 6);
    std::string summary = "<p>";
    cat(summary, sentence(r, 40), "</p>");
    std::string body = article(r, n);
    std::string id = std::to_string(n);
    std::string link = "/posts/" + id;
    std::string author = sentence(r, 2);
    switch (f) {
      case Format::Rss:
        cat(d, "<item><title>", xml_escape(title), "</title><link>https://bench.example", link,
            "</link><guid isPermaLink=\"false\">post-", id, "</guid><pubDate>", date_rfc822(n),
            "</pubDate><dc:creator>", author, "</dc:creator><description>", xml_escape(summary),
            "</description><content:encoded><![CDATA[", body, "]]></content:encoded></item>\n");
        break;
      case Format::Atom:
        cat(d, "<entry><id>urn:bench:", id, "</id><title>", xml_escape(title), "</title><link href=\"", link,
            "\"/><published>", date_rfc3339(n), "</published><updated>", date_rfc3339(n + 1),
            "</updated><author><name>", author, "</name></author><summary type=\"html\">", xml_escape(summary),
            "</summary><content type=\"html\">", xml_escape(body), "</content></entry>\n");
        break;
      case Format::Rdf:
        cat(d, "<item rdf:about=\"https://bench.example", link, "\"><title>", xml_escape(title),
            "</title><link>https://bench.example", link, "</link><dc:date>", date_rfc3339(n),
            "</dc:date><dc:creator>", author, "</dc:creator><description>", xml_escape(summary),
            "</description><content:encoded>", xml_escape(body), "</content:encoded></item>\n");
        break;
      case Format::Json:
        if (n) d += ",\n";
        cat(d, "{\"id\":\"", id, "\",\"url\":\"", link, "\",\"title\":\"", json_escape(title),
            "\",\"date_published\":\"", date_rfc3339(n), "\",\"authors\":[{\"name\":\"", author,
            "\"}],\"summary\":\"", json_escape(sentence(r, 40)), "\",\"content_html\":\"", json_escape(body), "\"}");
        break;
    }
  }
  switch (f) {
    case Format::Rss: d += "</channel>\n</rss>\n"; break;
    case Format::Atom: d += "</feed>\n"; break;
    case Format::Rdf: d += "</rdf:RDF>\n"; break;
    case Format::Json: d += "]}\n"; break;
  }
  return d;
}

using Clock = std::chrono::steady_clock;

// Best of several runs, each at least a fraction of a second in total.
template <class F>
double seconds_per_run(F&& run) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    int runs = 0;
    auto start = Clock::now();
    double elapsed;
    do {
      run();
      ++runs;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.3);
    best = std::min(best, elapsed / runs);
  }
  return best;
}

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  const url::Url base = *url::Url::parse("https://bench.example/feed.xml");
  const core::Instant now{1'717'200'000, 0};
  const Format formats[] = {Format::Rss, Format::Atom, Format::Rdf, Format::Json};

  // Memory first, while the process is small: the 10 MB documents, one parse each.
  std::printf("peak heap during one parse of a 10 MB document (document itself excluded)\n");
  std::printf("%-10s %10s %8s %12s %10s %14s %12s\n", "format", "doc MB", "items", "peak MB", "x doc", "maxrss +MB",
              "read x doc");
  for (Format f : formats) {
    std::string doc = make_feed(f, 10 * 1000 * 1000);
    malloc_trim(0);
    long rss_before = max_rss_kb();
    std::size_t base_bytes = g_in_use.load();
    g_peak.store(base_bytes);
    std::size_t items = 0;
    {
      auto feed = core::parse::parse(doc, base, now);
      if (!feed) {
        std::printf("%s: %s\n", name_of(f), feed.error().message().c_str());
        return 1;
      }
      items = feed->items.size();
    }
    double peak = static_cast<double>(g_peak.load() - base_bytes);
    long rss_grew = max_rss_kb() - rss_before;
    // The reader alone (the XML tree or JSON value, and the entries taken from it).
    g_peak.store(g_in_use.load());
    { auto d = core::parse::read(doc, base); }
    double read_peak = static_cast<double>(g_peak.load() - base_bytes);
    std::printf("%-10s %10.2f %8zu %12.2f %10.2f %14.2f %12.2f\n", name_of(f), doc.size() / 1e6, items, peak / 1e6,
                peak / static_cast<double>(doc.size()), rss_grew / 1024.0, read_peak / static_cast<double>(doc.size()));
  }

  std::printf("\nthroughput on one core, parse and sanitise (reader alone in brackets)\n");
  std::printf("%-10s %10s %8s %10s %12s\n", "format", "doc KB", "items", "MB/s", "(read MB/s)");
  for (Format f : formats) {
    for (std::size_t size : {std::size_t{10'000}, std::size_t{100'000}, std::size_t{1'000'000}, std::size_t{10'000'000}}) {
      std::string doc = make_feed(f, size);
      std::size_t items = 0;
      double full = seconds_per_run([&] {
        auto feed = core::parse::parse(doc, base, now);
        items = feed ? feed->items.size() : 0;
      });
      double read = seconds_per_run([&] { auto d = core::parse::read(doc, base); });
      std::printf("%-10s %10.0f %8zu %10.1f %12.1f\n", name_of(f), doc.size() / 1e3, items, doc.size() / 1e6 / full,
                  doc.size() / 1e6 / read);
    }
  }
  return 0;
}
