/*
 * Parses URL strings with the URL Standard's basic parser into a Url that keeps one serialised
 * string plus offsets into it. UrlParser::parse first runs preprocess, which trims, drops tabs and
 * newlines and repairs UTF-8. run() then walks the state machine, appending each component to out_
 * and recording where the scheme, credentials, host, path, query and fragment begin. Relative
 * inputs copy slices of the base's href_ through the base's own offsets. finish() closes the
 * offsets, guards host-less paths and moves the result into a Url, whose accessors just slice
 * href_.
 */
#include "core/url.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/url_encode.h"
#include "core/url_host.h"

namespace url {
namespace {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Marks the position past the input; no byte can equal it because bytes are read as unsigned char.
constexpr int kEof = -1;
constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of the well-formed UTF-8 sequence at s[i]; 0 when ill-formed, with skip set to the
// bytes that one U+FFFD replaces (the maximal subpart, as the Encoding Standard decodes).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // ASCII is always a whole one-byte sequence.
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Allowed range of the first continuation byte. It is narrowed after E0, ED, F0 and F4 to reject
  // overlong forms, surrogates and code points above U+10FFFF, then reset to 80..BF for the
  // remaining bytes.
  unsigned char lo = 0x80, hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    // Continuation bytes, C0, C1 and F5..FF can never start a sequence, so one byte is replaced.
    skip = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input. For "\xE2\x82" at the end, skip becomes 2, so one
    // U+FFFD covers both bytes.
    if (i + k >= s.size()) {
      skip = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // For "\xE2" followed by 'A', skip is 1, so 'A' is decoded again on its own.
    if (b < lo || b > hi) {
      skip = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

constexpr bool is_scheme_char(int c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

constexpr bool is_tab_or_newline(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Trims C0 controls and spaces at both ends, drops tabs and newlines and turns ill-formed
// UTF-8 into U+FFFD. Copies into scratch only when something inside must change.
std::string_view preprocess(std::string_view in, std::string& scratch) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // The first pass finds the first byte that needs a change; when there is none, the trimmed view
  // is returned without copying.
  std::size_t i = 0;
  std::size_t skip = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (is_tab_or_newline(c)) break;
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(in, i, skip);
    if (len == 0) break;
    i += len;
  }
  // The view may point into the caller's string, so that string must outlive its use.
  if (i == in.size()) return in;
  scratch.reserve(in.size() + 8);
  // The clean prefix is copied as is; the rest is rebuilt with tabs and newlines dropped and bad
  // sequences replaced.
  scratch.assign(in.data(), i);
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (!is_tab_or_newline(c)) scratch += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(in, i, skip);
    if (len != 0) {
      scratch.append(in.data() + i, len);
      i += len;
    } else {
      scratch += kReplacement;
      i += skip;
    }
  }
  // The result views scratch, so scratch must stay alive as long as the view is used.
  return scratch;
}

bool is_windows_drive_letter(std::string_view s) {
  // '|' is accepted here; only the normalised form requires ':'.
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  // "C:" alone, or followed by a separator, counts; "C:x" does not.
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_dot_2e(std::string_view s) {  // "%2e", any case
  // OR-ing with 0x20 lowercases an ASCII letter, so 'E' (0x45) becomes 'e' (0x65).
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot(std::string_view s) { return s == "." || is_dot_2e(s); }

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // Matches ".%2e" and "%2e.".
  if (s.size() == 4) return (s[0] == '.' && is_dot_2e(s.substr(1))) || (is_dot_2e(s.substr(0, 3)) && s[3] == '.');
  return s.size() == 6 && is_dot_2e(s.substr(0, 3)) && is_dot_2e(s.substr(3));
}

// Ten characters hold any 32-bit unsigned value. Digits are collected lowest first and written out
// in reverse, so 443 is stored as "344" and appended as "443".
void append_decimal(std::string& out, unsigned v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

}  // namespace

// The basic URL parser (without state override, which only the setters use). It writes the
// serialisation straight into one string as it goes: the Standard's state machine produces
// the components in serialisation order, and every buffer it keeps is a slice of the input.
class UrlParser {
 public:
  static std::optional<Url> parse(std::string_view input, const Url* base) {
    std::string scratch;
    // scratch is declared in this frame so it outlives p, whose input may view it.
    UrlParser p(preprocess(input, scratch), base);
    if (!p.run()) return std::nullopt;
    return p.finish();
  }

 private:
  using Kind = Url::Kind;
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  UrlParser(std::string_view in, const Url* base) : in_(in), base_(base) {}

  static Kind classify(std::string_view s) {
    if (s == "http") return Kind::http;
    if (s == "https") return Kind::https;
    if (s == "ws") return Kind::ws;
    if (s == "wss") return Kind::wss;
    if (s == "ftp") return Kind::ftp;
    if (s == "file") return Kind::file;
    return Kind::other;
  }

  // Schemes without a default port return -1, which no parsed port can match.
  static int default_port(Kind k) {
    switch (k) {
      case Kind::http: case Kind::ws: return 80;
      case Kind::https: case Kind::wss: return 443;
      case Kind::ftp: return 21;
      default: return -1;
    }
  }

  bool special() const { return kind_ != Kind::other; }
  bool base_is_file() const { return base_ != nullptr && base_->kind_ == Kind::file; }

  // ---- writing the serialisation ----

  void no_host() {
    // All authority offsets collapse to just after ':', so username, host and hostname slice out
    // empty.
    username_end_ = host_start_ = host_end_ = scheme_end_ + 1;
    has_host_ = false;
  }

  // Rebuilds out_ from nothing, so the file state can call it again after the scheme state and
  // still leave a single scheme.
  void write_scheme(std::string_view raw) {
    out_.reserve(in_.size() + 8);
    out_.clear();
    out_.append(raw);
    for (char& ch : out_) ch = ascii_lower(ch);
    scheme_end_ = out_.size();
    out_ += ':';
    kind_ = classify(std::string_view(out_).substr(0, scheme_end_));
    no_host();
  }

  void take_base_scheme() {
    out_.reserve(base_->href_.size() + in_.size() + 8);
    out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
    scheme_end_ = base_->scheme_end_;
    kind_ = base_->kind_;
    no_host();
  }

  // Scheme, credentials, host and port of the base.
  void take_base_authority() {
    const Url& b = *base_;
    out_.reserve(b.href_.size() + in_.size() + 8);
    out_.assign(b.href_, 0, b.has_host_ ? b.path_start_ : b.scheme_end_ + 1);
    scheme_end_ = b.scheme_end_;
    kind_ = b.kind_;
    username_end_ = b.username_end_;
    host_start_ = b.host_start_;
    host_end_ = b.host_end_;
    port_ = b.port_;
    has_host_ = b.has_host_;
  }

  void take_base_path() {
    path_start_ = out_.size();
    // The base's query_start_ equals its fragment start or its length when there is no query, so
    // this copies exactly the path.
    out_.append(base_->href_, base_->path_start_, base_->query_start_ - base_->path_start_);
  }

  void take_base_query() {
    if (!base_->has_query_) return;
    query_start_ = out_.size();
    has_query_ = true;
    out_.append(base_->href_, base_->query_start_, base_->fragment_start_ - base_->query_start_);
  }

  void begin_authority() {
    out_ += "//";
    has_host_ = true;
    username_end_ = host_start_ = host_end_ = out_.size();
  }

  void begin_path() { path_start_ = out_.size(); }

  void begin_query() {
    query_start_ = out_.size();
    has_query_ = true;
    out_ += '?';
  }

  void begin_fragment() {
    // Without a query, query_start_ is placed here so pathname() ends before the '#'.
    if (!has_query_) query_start_ = out_.size();
    fragment_start_ = out_.size();
    has_fragment_ = true;
    out_ += '#';
  }

  std::string_view path() const { return std::string_view(out_).substr(path_start_); }

  // Drops the last segment and its slash, so "/a/b" becomes "/a" and "/a" becomes "". A file URL's
  // lone "/C:" is kept.
  void shorten_path() {
    const std::string_view p = path();
    if (p.empty()) return;
    const std::size_t last = p.rfind('/');
    if (kind_ == Kind::file && last == 0 && is_normalized_windows_drive_letter(p.substr(1))) return;
    out_.resize(path_start_ + last);
  }

  // host_start_ marks where the credentials began; the host follows them.
  void end_credentials(bool password_token_seen, std::size_t password_colon) {
    if (password_token_seen && out_.size() == password_colon + 1) out_.pop_back();  // empty password
    username_end_ = password_token_seen && password_colon < out_.size() ? password_colon : out_.size();
    if (out_.size() > host_start_) out_ += '@';
    host_start_ = host_end_ = out_.size();
  }

  bool run();
  std::optional<Url> finish();

  std::string_view in_;
  // Not owned; the base must outlive the parser.
  const Url* base_;
  std::string out_;
  // Offsets into out_, with the same meaning as the Url fields finish() copies them into.
  std::size_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0;
  std::size_t path_start_ = 0, query_start_ = 0, fragment_start_ = 0;
  // Set only for a port other than the scheme's default.
  std::optional<std::uint16_t> port_;
  Kind kind_ = Kind::other;
  bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false;
};

bool UrlParser::run() {
  const std::string_view in = in_;
  const std::size_t n = in.size();
  State state = State::scheme_start;
  // The Standard's buffer is always the slice [buf, p) of the input; npos when empty.
  std::size_t buf = npos;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Position in out_ of the ':' written between username and password.
  std::size_t password_colon = npos;

  const auto ends_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  };
  // Runs of ordinary code points are skipped in one go; these end them.
  const auto is_authority_delimiter = [&](int c) { return c == '@' || ends_authority(c); };
  const auto is_host_delimiter = [&](int c) {
    return c == ':' || c == '[' || c == ']' || ends_authority(c);
  };

  // States that reprocess the current code point decrement p. At p = 0 this wraps to npos and the
  // loop's ++p wraps back to 0, which is why the end test skips npos.
  for (std::size_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_scheme_char(c)) {
          while (p + 1 < n && is_scheme_char(static_cast<unsigned char>(in[p + 1]))) ++p;
          break;
        }
        if (c == ':') {
          // The scheme state is only entered at position 0, so the whole prefix before ':' is the
          // scheme.
          write_scheme(in.substr(0, p));
          if (kind_ == Kind::file) {
            state = State::file;
          } else if (special() && base_ != nullptr && base_->kind_ == kind_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (p + 1 < n && in[p + 1] == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // Any other non-special URL, such as "mailto:x", gets an opaque path.
            opaque_path_ = true;
            begin_path();
            state = State::opaque_path;
          }
        } else {
          state = State::no_scheme;
          p = npos;  // start over from the first code point
        }
        break;

      case State::no_scheme:
        // A relative input fails when there is no base, or when the base has an opaque path and
        // the input isn't only a fragment.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return false;
        if (base_->opaque_path_) {
          take_base_scheme();
          // Copies the base's path and query up to its fragment, so only the fragment is replaced.
          out_.append(base_->href_, base_->scheme_end_ + 1, base_->fragment_start_ - base_->scheme_end_ - 1);
          opaque_path_ = true;
          path_start_ = base_->path_start_;
          query_start_ = base_->query_start_;
          has_query_ = base_->has_query_;
          begin_fragment();
          state = State::fragment;
        } else {
          state = base_->kind_ == Kind::file ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // Both slashes are checked by lookahead and consumed together.
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          begin_authority();
          state = State::authority;
        } else {
          begin_path();
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        take_base_scheme();
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          take_base_authority();
          take_base_path();
          if (c == '?') {
            begin_query();
            state = State::query;
          } else if (c == '#') {
            take_base_query();
            begin_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            shorten_path();
            state = State::path;
            --p;
          } else {
            take_base_query();
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          begin_authority();
          state = State::authority;
        } else {
          // A single '/' followed by a path keeps the base's authority but none of its path.
          take_base_authority();
          begin_path();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // Missing slashes are tolerated: "http:h" without a base still reaches the host.
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        // Any run of slashes and backslashes is skipped before the authority.
        if (c != '/' && c != '\\') {
          begin_authority();
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' becomes part of the credentials: "a@b@c" yields username "a%40b" and
          // host "c".
          if (at_sign_seen) out_ += "%40";
          at_sign_seen = true;
          if (buf != npos) {
            std::string_view b = in.substr(buf, p - buf);
            // Only the first ':' splits username from password; later colons are encoded into the
            // password.
            if (!password_token_seen) {
              const std::size_t colon = b.find(':');
              append_encoded(out_, b.substr(0, colon), detail::kUserinfoSet);
              if (colon != npos) {
                password_token_seen = true;
                password_colon = out_.size();
                out_ += ':';
                b.remove_prefix(colon + 1);
              } else {
                b = {};
              }
            }
            append_encoded(out_, b, detail::kUserinfoSet);
          }
          buf = npos;
        } else if (ends_authority(c)) {
          if (at_sign_seen && buf == npos) return false;  // credentials without a host
          // Rewinds to just before the buffered text so the host state scans it again; without a
          // buffer, c itself is reprocessed.
          p = (buf == npos ? p : buf) - 1;                // the host state starts at the buffer
          buf = npos;
          end_credentials(password_token_seen, password_colon);
          state = State::host;
        } else {
          if (buf == npos) buf = p;
          while (p + 1 < n && !is_authority_delimiter(static_cast<unsigned char>(in[p + 1]))) ++p;
        }
        break;

      case State::host:
        // A ':' inside brackets belongs to an IPv6 literal, not to the port.
        if (c == ':' && !inside_brackets) {
          if (buf == npos) return false;
          if (!detail::parse_host(in.substr(buf, p - buf), special(), out_)) return false;
          host_end_ = out_.size();
          buf = npos;
          state = State::port;
        } else if (ends_authority(c)) {
          if (special() && buf == npos) return false;
          const std::string_view b = buf == npos ? std::string_view() : in.substr(buf, p - buf);
          if (!detail::parse_host(b, special(), out_)) return false;
          host_end_ = out_.size();
          buf = npos;
          begin_path();
          state = State::path_start;
          --p;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          if (buf == npos) buf = p;
          while (p + 1 < n && !is_host_delimiter(static_cast<unsigned char>(in[p + 1]))) ++p;
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          if (buf == npos) buf = p;
        } else if (ends_authority(c)) {
          if (buf != npos) {
            unsigned v = 0;
            for (std::size_t i = buf; i < p; ++i) {
              v = v * 10 + static_cast<unsigned>(in[i] - '0');
              if (v > 65535) return false;
            }
            if (static_cast<int>(v) != default_port(kind_)) {
              port_ = static_cast<std::uint16_t>(v);
              out_ += ':';
              append_decimal(out_, v);
            }
            buf = npos;
          }
          begin_path();
          state = State::path_start;
          --p;
        } else {
          // Any other character in the port, such as the 'a' in ":8a", fails the parse.
          return false;
        }
        break;

      case State::file:
        write_scheme("file");
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_is_file()) {
          take_base_authority();
          take_base_path();
          if (c == '?') {
            begin_query();
            state = State::query;
          } else if (c == '#') {
            take_base_query();
            begin_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            // Against a file base, an input starting with a drive letter replaces the whole base
            // path instead of resolving beside it.
            if (!starts_with_windows_drive_letter(in.substr(p))) {
              shorten_path();
            } else {
              out_.resize(path_start_);
            }
            state = State::path;
            --p;
          } else {
            take_base_query();
          }
        } else {
          begin_authority();
          begin_path();
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_is_file()) {
            take_base_authority();
            begin_path();
            if (!starts_with_windows_drive_letter(in.substr(p))) {
              // The base's first path segment, when it is a drive letter.
              const std::string_view bp = std::string_view(base_->href_).substr(
                  base_->path_start_, base_->query_start_ - base_->path_start_);
              const std::string_view first =
                  bp.empty() ? bp : bp.substr(1, bp.find('/', 1) - 1);
              if (is_normalized_windows_drive_letter(first)) {
                out_ += '/';
                out_ += first;
              }
            }
          } else {
            begin_authority();
            begin_path();
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        // Host bytes are buffered one at a time until a delimiter.
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view b = buf == npos ? std::string_view() : in.substr(buf, p - buf);
          --p;
          begin_authority();
          if (is_windows_drive_letter(b)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            begin_path();
            state = State::path;
          } else {
            if (!b.empty()) {
              if (!detail::parse_host(b, true, out_)) return false;
              if (std::string_view(out_).substr(host_start_) == "localhost") out_.resize(host_start_);
              host_end_ = out_.size();
            }
            buf = npos;
            begin_path();
            state = State::path_start;
          }
        } else if (buf == npos) {
          buf = p;
        }
        break;

      case State::path_start:
        // A special path consumes one leading slash or backslash.
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
          state = State::query;
        } else if (c == '#') {
          begin_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        // One whole segment at a time, up to its delimiter (or the end).
        const std::size_t seg = buf != npos ? buf : p;
        std::size_t end = p;
        while (end < n) {
          const char d = in[end];
          if (d == '/' || d == '?' || d == '#' || (d == '\\' && special())) break;
          ++end;
        }
        const std::string_view segment = in.substr(seg, end - seg);
        const int d = end < n ? static_cast<unsigned char>(in[end]) : kEof;
        const bool slash = d == '/' || (special() && d == '\\');
        // ".." removes the previous segment and leaves a trailing '/' when it ends the path:
        // "/a/b/.." gives "/a/", while "/a/../b" gives "/b".
        if (is_double_dot(segment)) {
          shorten_path();
          if (!slash) out_ += '/';
        } else if (is_single_dot(segment)) {
          if (!slash) out_ += '/';
        } else {
          const bool first = path().empty();
          out_ += '/';
          // "C|" as the first segment of a file path is written as "C:".
          if (kind_ == Kind::file && first && is_windows_drive_letter(segment)) {
            out_ += segment[0];
            out_ += ':';
          } else {
            append_encoded(out_, segment, detail::kPathSet);
          }
        }
        buf = npos;
        // p now sits on the delimiter; the loop's ++p skips it. At the end of input, p equals n
        // and the loop stops.
        p = end;
        if (d == '?') {
          begin_query();
          state = State::query;
        } else if (d == '#') {
          begin_fragment();
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path: {
        std::size_t end = p;
        while (end < n && in[end] != '?' && in[end] != '#') ++end;
        std::string_view run = in.substr(p, end - p);
        // A space just before the query or fragment is encoded so that it survives trimming.
        const bool space_before = end < n && !run.empty() && run.back() == ' ';
        if (space_before) run.remove_suffix(1);
        append_encoded(out_, run, detail::kC0ControlSet);
        if (space_before) out_ += "%20";
        p = end;
        if (end < n) {
          if (in[end] == '?') {
            begin_query();
            state = State::query;
          } else {
            begin_fragment();
            state = State::fragment;
          }
        }
        break;
      }

      case State::query: {
        std::size_t end = in.find('#', p);
        if (end == npos) end = n;
        append_encoded(out_, in.substr(p, end - p),
                       special() ? detail::kSpecialQuerySet : detail::kQuerySet);
        p = end;
        if (end < n) {
          begin_fragment();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        if (p < n) append_encoded(out_, in.substr(p), detail::kFragmentSet);
        p = n;
        break;
    }
    if (p != npos && p >= n) break;
  }
  return true;
}

std::optional<Url> UrlParser::finish() {
  // A missing query or fragment gets its offset at the end, so its slice is empty.
  if (!has_fragment_) {
    fragment_start_ = out_.size();
    if (!has_query_) query_start_ = out_.size();
  }
  // Without a host, a path that starts with an empty segment would read back as a host.
  if (!has_host_ && !opaque_path_ && query_start_ - path_start_ >= 2 && out_[path_start_] == '/' &&
      out_[path_start_ + 1] == '/') {
    // Path "//a" without a host is written as "/.//a". path_start_ moves past the insert, so
    // pathname() still returns "//a".
    out_.insert(path_start_, "/.");
    path_start_ += 2;
    query_start_ += 2;
    fragment_start_ += 2;
  }
  // Offsets are stored as 32-bit values, so longer results are rejected.
  if (out_.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  Url u;
  u.href_ = std::move(out_);
  u.scheme_end_ = static_cast<std::uint32_t>(scheme_end_);
  u.username_end_ = static_cast<std::uint32_t>(username_end_);
  u.host_start_ = static_cast<std::uint32_t>(host_start_);
  u.host_end_ = static_cast<std::uint32_t>(host_end_);
  u.path_start_ = static_cast<std::uint32_t>(path_start_);
  u.query_start_ = static_cast<std::uint32_t>(query_start_);
  u.fragment_start_ = static_cast<std::uint32_t>(fragment_start_);
  u.port_ = port_;
  u.kind_ = kind_;
  u.has_host_ = has_host_;
  u.has_query_ = has_query_;
  u.has_fragment_ = has_fragment_;
  u.opaque_path_ = opaque_path_;
  return u;
}

// ---- Url ----

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  return UrlParser::parse(input, base);
}

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed without a base of its own; when it fails, so does the whole parse.
  const auto b = UrlParser::parse(base, nullptr);
  if (!b) return std::nullopt;
  return UrlParser::parse(input, &*b);
}

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string Url::protocol() const { return href_.substr(0, scheme_end_ + 1); }

std::string Url::username() const {
  if (!has_host_) return {};
  return href_.substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string Url::password() const {
  if (username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return href_.substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

std::string Url::host() const {
  if (!has_host_) return {};
  // host runs to the path and so includes ":port"; hostname stops at host_end_.
  return href_.substr(host_start_, path_start_ - host_start_);
}

std::string Url::hostname() const { return href_.substr(host_start_, host_end_ - host_start_); }

std::string Url::port() const {
  std::string s;
  if (port_) append_decimal(s, *port_);
  return s;
}

std::optional<std::uint16_t> Url::port_number() const { return port_; }

std::string Url::pathname() const { return href_.substr(path_start_, query_start_ - path_start_); }

std::string Url::search() const {
  // A bare "?" yields an empty string, as a bare "#" does in hash().
  if (!has_query_ || fragment_start_ - query_start_ <= 1) return {};
  return href_.substr(query_start_, fragment_start_ - query_start_);
}

std::string Url::hash() const {
  if (!has_fragment_ || href_.size() - fragment_start_ <= 1) return {};
  return href_.substr(fragment_start_);
}

bool Url::has_host() const { return has_host_; }

bool Url::is_special() const { return kind_ != Kind::other; }

std::string Url::origin() const {
  switch (kind_) {
    case Kind::http: case Kind::https: case Kind::ws: case Kind::wss: case Kind::ftp: {
      std::string o;
      o.reserve(scheme_end_ + 3 + (path_start_ - host_start_));
      o.append(href_, 0, scheme_end_ + 3);
      o.append(href_, host_start_, path_start_ - host_start_);
      return o;
    }
    case Kind::file:
      return "null";
    case Kind::other:
      break;
  }
  if (scheme() == "blob") {
    // A blob URL takes the origin of the http or https URL in its path, parsed without a base.
    const auto inner = Url::parse(pathname());
    if (inner && (inner->kind_ == Kind::http || inner->kind_ == Kind::https)) return inner->origin();
  }
  return "null";
}

}  // namespace url
