// Import and export of a library with 1,000 feeds: parsing the document, storing it, and
// rendering the sidebar back. Prints the time of each step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "opml.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 10 folders of 90 feeds, then 100 feeds outside any folder.
std::string document() {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\"><head><title>t</title></head><body>";
  int n = 0;
  auto feed = [&] {
    std::string i = std::to_string(n++);
    d += "<outline text=\"Feed " + i + " &amp; more\" type=\"rss\" xmlUrl=\"https://site" + i +
         ".example/feed.xml\" htmlUrl=\"https://site" + i + ".example/\" title=\"Feed " + i + " &amp; more\"/>";
  };
  for (int f = 0; f < 10; ++f) {
    d += "<outline text=\"Folder " + std::to_string(f) + "\" title=\"Folder " + std::to_string(f) + "\">";
    for (int k = 0; k < 90; ++k) feed();
    d += "</outline>";
  }
  for (int k = 0; k < 100; ++k) feed();
  return d + "</body></opml>\n";
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "larkspindle-opml-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which the writable buffer of
  // std::string::data() allows, so tmpl then names the directory it created.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  int status = 0;
  {
    // The database lives in this inner block so that it is closed before the directory holding its
    // file is removed at the end.
    auto db = db::Db::open((dir / "bench.db").string());
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().message().c_str());
      return 1;
    }
    const std::string text = document();

    // The document is built before the clock starts, so the parse figure counts only opml::parse.
    auto start = Clock::now();
    auto subs = opml::parse(text);
    double parse_ms = ms_since(start);
    if (!subs) {
      std::fprintf(stderr, "%s\n", subs.error().text().c_str());
      return 1;
    }

    start = Clock::now();
    // The parsed subscriptions are moved into the import, so subs must not be read after this
    // line.
    auto report = opml::import(*db, std::move(*subs), core::Instant::now());
    double import_ms = ms_since(start);
    if (!report) {
      std::fprintf(stderr, "import failed: %s\n", report.error().message().c_str());
      return 1;
    }

    // The export is timed in two parts: reading the sidebar back from the store, then rendering it
    // to text.
    start = Clock::now();
    auto sidebar = db->sidebar();
    double sidebar_ms = ms_since(start);
    if (!sidebar) return 1;
    start = Clock::now();
    std::string out = opml::render(*sidebar);
    double render_ms = ms_since(start);

    std::printf("opml: %u feeds added, document %zu bytes\n", report->added, text.size());
    std::printf("opml: parse %.1f ms, import %.1f ms (together %.1f ms)\n", parse_ms, import_ms, parse_ms + import_ms);
    std::printf("opml: export: sidebar %.1f ms, render %.2f ms (together %.1f ms), %zu bytes\n", sidebar_ms,
                render_ms, sidebar_ms + render_ms, out.size());
    // Any count other than the document's 1,000 feeds makes the exit status 1, but only after
    // every figure has been printed.
    if (report->added != 1000) status = 1;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing and leaves status as it stands.
  std::filesystem::remove_all(dir, ec);
  return status;
}
