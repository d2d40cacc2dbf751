#include "updater.h"

#include <curl/curl.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "release.h"
#include "signature.h"

namespace update {

namespace {

#if defined(__x86_64__)
constexpr const char* kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux";
#endif

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kArchiveLimit = std::size_t(1) << 30;

// The service is reached over HTTPS; plain HTTP only on this machine.
bool allowed(const std::string& address) {
  auto u = url::Url::parse(address);
  if (!u) return false;
  if (u->scheme() == "https") return true;
  if (u->scheme() != "http") return false;
  std::string host = u->hostname();
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

struct Transfer {
  std::string body;
  std::size_t limit;
  const std::stop_token* stop;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->body.size() + size * n > t->limit) return 0;
  t->body.append(data, size * n);
  return size * n;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->stop->stop_requested() ? 1 : 0;
}

// One blocking GET; a body only for status 200.
core::Result<std::string, std::string> get(const std::string& address, std::size_t limit, const std::stop_token& stop) {
  if (!allowed(address)) return core::unexpected("refusing to fetch " + address + ": not an https address");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::unexpected(std::string("could not start a transfer"));
  Transfer t{{}, limit, &stop};
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A service that stalls is given up on rather than waited for until the next attempt.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return core::unexpected("could not fetch " + address + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return core::unexpected("could not fetch " + address + ": HTTP status " + std::to_string(status));
  return std::move(t.body);
}

}  // namespace

Updater::Updater(const desktop::AppConfig& config, std::filesystem::path install_dir)
    : settings_(config.updater), current_(config.version), install_dir_(std::move(install_dir)) {}

core::Result<std::optional<Release>, std::string> Updater::check(const std::stop_token& stop) const {
  auto body = get(settings_.endpoint, kManifestLimit, stop);
  if (!body) return core::unexpected(std::move(body).error());
  auto bad = [] { return core::unexpected(std::string("the update service's answer is not a release manifest")); };
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string()) return bad();
  std::string version = json["version"].get<std::string>();
  auto parsed = desktop::Version::parse(version);
  if (!parsed) return bad();
  if (*parsed <= current_) return std::optional<Release>();
  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return bad();
  auto entry = platforms->find(kPlatform);
  if (entry == platforms->end()) return core::unexpected("release " + version + " has nothing for " + kPlatform);
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    return bad();
  return std::optional<Release>(Release{version, (*entry)["url"].get<std::string>(),
                                        (*entry)["signature"].get<std::string>()});
}

core::Result<std::string, std::string> Updater::download(const Release& r, const std::stop_token& stop) const {
  auto archive = get(r.url, kArchiveLimit, stop);
  if (!archive) return core::unexpected(std::move(archive).error());
  if (!signature::verify(settings_.pubkey, signature::signed_message(r.version, *archive), r.signature))
    return core::unexpected("the signature of release " + r.version + " does not match");
  return archive;
}

core::Result<void, std::string> Updater::install(const std::string& archive) const {
  if (install_dir_.empty()) return core::unexpected(std::string("could not find the installed program"));
  auto files = release::unpack(archive);
  if (!files) return core::unexpected(std::move(files).error());
  return release::install(install_dir_, *files);
}

}  // namespace update
