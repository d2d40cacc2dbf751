/*
 * Fetches the release manifest, downloads and verifies an archive, and installs it. `get` wraps
 * one blocking libcurl transfer: a size limit, a status check and a sink run in the write
 * callback, and the progress callback watches the stop token. `check` reads the manifest and
 * compares versions. `download` streams the archive into an unnamed file in the install folder,
 * hashing it as it goes, and then verifies the signature. `install` gives that file to the release
 * code, so it should only receive an archive that `download` returned.
 */
#include "updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "release.h"
#include "signature.h"

namespace update {

namespace {

#if defined(__x86_64__)
// The key looked up in the manifest's "platforms" object.
constexpr const char* kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr const char* kPlatform = "linux-aarch64";
#else
constexpr const char* kPlatform = "linux";
#endif

// 1 MiB for the manifest; the archive limit is 1 GiB.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kArchiveLimit = std::size_t(1) << 30;

// The service is reached over HTTPS; plain HTTP only on this machine.
bool allowed(const std::string& address) {
  auto u = url::Url::parse(address);
  if (!u) return false;
  if (u->scheme() == "https") return true;
  if (u->scheme() != "http") return false;
  std::string host = u->hostname();
  // The host is compared as the URL library reports it, so the IPv6 loopback is matched with its
  // brackets.
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// The state shared by both callbacks; its pointers refer to `get`'s locals and arguments and are
// used only while the transfer runs.
struct Transfer {
  CURL* curl;
  std::size_t limit;
  const std::stop_token* stop;
  const std::function<bool(std::string_view)>* sink;
  std::size_t received = 0;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // An error page is not kept; the status says what went wrong.
  if (status != 200 || t->received + size * n > t->limit) return 0;
  t->received += size * n;
  return (*t->sink)(std::string_view(data, size * n)) ? size * n : 0;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result aborts the transfer, which is how a stop request reaches a blocking transfer;
  // this needs progress turned on below.
  return static_cast<Transfer*>(p)->stop->stop_requested() ? 1 : 0;
}

// One blocking GET whose body, for status 200 only, goes to `sink` as it arrives; a sink that
// answers false ends the transfer, and `sink_error` then says why.
core::Result<void, std::string> get(const std::string& address, std::size_t limit, const std::stop_token& stop,
                                    const std::function<bool(std::string_view)>& sink,
                                    const std::string* sink_error = nullptr) {
  // Only the first address is checked here; redirects are held to HTTPS by the options below.
  if (!allowed(address)) return core::unexpected("refusing to fetch " + address + ": not an https address");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::unexpected(std::string("could not start a transfer"));
  CURL* c = curl.get();
  Transfer t{c, limit, &stop, &sink};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // The transfer runs on a thread of its own, so libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A service that stalls is given up on rather than waited for until the next attempt.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A transfer slower than 1 byte a second for 60 seconds is ended.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // This refuses a body whose announced length is over the limit; `on_data` also catches bodies
  // without an announced length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked first, because on a non-200 answer `on_data` refused the body and curl
  // reports only a write error; status 0 means no response came.
  if (status != 0 && status != 200)
    return core::unexpected("could not fetch " + address + ": HTTP status " + std::to_string(status));
  // A refusal over the limit leaves `sink_error` empty, so curl's own message is used for it.
  if (rc == CURLE_WRITE_ERROR && sink_error && !sink_error->empty())
    return core::unexpected("could not fetch " + address + ": " + *sink_error);
  if (rc != CURLE_OK)
    return core::unexpected("could not fetch " + address + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  return {};
}

}  // namespace

Updater::Updater(const desktop::AppConfig& config, std::filesystem::path install_dir)
    : settings_(config.updater), current_(config.version), install_dir_(std::move(install_dir)) {}

// A moved-from archive holds -1 and closes nothing.
Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::optional<Release>, std::string> Updater::check(const std::stop_token& stop) const {
  std::string body;
  auto fetched = get(settings_.endpoint, kManifestLimit, stop, [&](std::string_view bytes) {
    body.append(bytes);
    return true;
  });
  if (!fetched) return core::unexpected(std::move(fetched).error());
  auto bad = [] { return core::unexpected(std::string("the update service's answer is not a release manifest")); };
  // Parsing without exceptions gives a discarded value on bad JSON, which fails the object check
  // below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string()) return bad();
  std::string version = json["version"].get<std::string>();
  auto parsed = desktop::Version::parse(version);
  if (!parsed) return bad();
  // An equal or older release is not an update.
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

core::Result<Archive, std::string> Updater::download(const Release& r, const std::stop_token& stop) const {
  if (install_dir_.empty()) return core::unexpected(std::string("could not find the installed program"));
  std::string pattern = (install_dir_ / ".larkspindle-release-XXXXXX").string();
  // `mkostemp` replaces the X's in `pattern` with the real name, which the unlink below uses.
  Archive archive(::mkostemp(pattern.data(), O_CLOEXEC));
  if (archive.fd() < 0)
    return core::unexpected("could not store the release in " + install_dir_.string() + ": " + std::strerror(errno));
  ::unlink(pattern.c_str());

  signature::Hasher hasher;
  std::string write_error;
  auto fetched = get(r.url, kArchiveLimit, stop, [&](std::string_view bytes) {
    // The hash is updated before writing, so it covers every byte received.
    hasher.update(bytes);
    while (!bytes.empty()) {
      ssize_t n = ::write(archive.fd(), bytes.data(), bytes.size());
      // An interrupted write is retried; a partial write loops until the chunk is written.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = "could not store the release: " + std::string(std::strerror(errno));
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }, &write_error);
  if (!fetched) return core::unexpected(std::move(fetched).error());

  // The manifest holds the Base64 of the whole signature text, whose lines are decoded again
  // inside `verify`.
  auto text = signature::base64_decode(r.signature);
  // The expected comment is built from the manifest's version, so a signature made for any other
  // version fails.
  auto verified = text ? signature::verify(settings_.pubkey, *text, hasher.finish(), signature::trusted_comment(r.version))
                       : core::unexpected(std::string("it is not a minisign signature"));
  if (!verified) return core::unexpected("the signature of release " + r.version + " does not match: " + verified.error());
  return archive;
}

core::Result<void, std::string> Updater::install(const Archive& archive) const {
  // The archive's members are listed first and then installed from the same descriptor.
  auto members = release::members(archive.fd());
  if (!members) return core::unexpected(std::move(members).error());
  return release::install(install_dir_, archive.fd(), *members);
}

}  // namespace update
