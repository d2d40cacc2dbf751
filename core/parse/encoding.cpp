#include "core/parse/encoding.h"

#include <unicode/ucnv.h>

#include <array>
#include <memory>

#include "core/ascii.h"
#include "core/parse/text.h"

namespace core::parse::encoding {

namespace {

using core::ascii_iequals;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The label in an XML declaration at the start of `head`, if any.
std::optional<std::string_view> declared_label(std::string_view head) {
  if (!head.starts_with("<?xml")) return std::nullopt;
  std::string_view decl = head.substr(0, head.find("?>"));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 8;
  while (i < decl.size() && is_space(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return std::nullopt;
  ++i;
  while (i < decl.size() && is_space(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return std::nullopt;
  char quote = decl[i++];
  std::size_t close = decl.find(quote, i);
  if (close == std::string_view::npos) return std::nullopt;
  return decl.substr(i, close - i);
}

bool is_utf8_label(std::string_view label) { return ascii_iequals(label, "utf-8") || ascii_iequals(label, "utf8"); }

bool is_latin_label(std::string_view label) {
  static constexpr std::array<std::string_view, 13> kLatin{
      "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1", "cp819", "ibm819",
      "us-ascii",   "ascii",     "windows-1252", "cp1252", "x-cp1252"};
  for (std::string_view l : kLatin)
    if (ascii_iequals(label, l)) return true;
  return false;
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Through ICU, whose default callbacks substitute what they cannot map; nothing when ICU
// does not know the label.
std::optional<std::string> convert(std::string_view bytes, const std::string& label) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> from(ucnv_open(label.c_str(), &status));
  if (U_FAILURE(status) || !from) return std::nullopt;
  std::unique_ptr<UConverter, ConverterClose> to(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status) || !to) return std::nullopt;
  // At most three UTF-8 bytes for each input byte (a UTF-16 pair makes four from four).
  std::string out(bytes.size() * 3 + 16, '\0');
  char* target = out.data();
  const char* source = bytes.data();
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source,
                 bytes.data() + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - out.data()));
  out.shrink_to_fit();
  // A stray surrogate or the like can still come through some converters.
  if (!text::valid_utf8(out)) out = repair_utf8(out);
  return out;
}

// The byte at i, or 0x100 past the end.
unsigned byte_at(std::string_view bytes, std::size_t i) {
  return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u;
}

bool has_utf8_bom(std::string_view bytes) {
  return byte_at(bytes, 0) == 0xEF && byte_at(bytes, 1) == 0xBB && byte_at(bytes, 2) == 0xBF;
}

struct Utf16 {
  const char* name = nullptr;  // nothing when the document is not UTF-16
  std::size_t bom = 0;         // bytes of byte order mark
};

// By the byte order mark, or without one by how "<?" is written.
Utf16 utf16_of(std::string_view bytes) {
  auto at = [bytes](std::size_t i) { return byte_at(bytes, i); };
  if (at(0) == 0xFF && at(1) == 0xFE) return {"UTF-16LE", 2};
  if (at(0) == 0xFE && at(1) == 0xFF) return {"UTF-16BE", 2};
  if (at(0) == '<' && at(1) == 0 && at(2) == '?' && at(3) == 0) return {"UTF-16LE", 0};
  if (at(0) == 0 && at(1) == '<' && at(2) == 0 && at(3) == '?') return {"UTF-16BE", 0};
  return {};
}

}  // namespace

std::optional<std::string> to_utf8(std::string_view bytes) {
  if (has_utf8_bom(bytes)) {
    if (text::valid_utf8(bytes.substr(3))) return std::nullopt;
    return repair_utf8(bytes.substr(3));
  }
  if (const Utf16 utf16 = utf16_of(bytes); utf16.name) {
    if (auto out = convert(bytes.substr(utf16.bom), utf16.name)) return out;
    return std::string();
  }

  auto label = declared_label(bytes.substr(0, 1024));
  if (label && is_latin_label(*label)) return windows1252_to_utf8(bytes);
  if (label && !is_utf8_label(*label))
    if (auto out = convert(bytes, std::string(*label))) return out;
  if (text::valid_utf8(bytes)) return std::nullopt;
  if (!label) return windows1252_to_utf8(bytes);
  return repair_utf8(bytes);
}

bool utf8_when_well_formed(std::string_view bytes) {
  if (has_utf8_bom(bytes)) return true;
  if (utf16_of(bytes).name) return false;
  auto label = declared_label(bytes.substr(0, 1024));
  return !label || is_utf8_label(*label);
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = text::utf8_sequence_at(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string windows1252_to_utf8(std::string_view s) {
  // 0x80-0x9F; the undefined 0x81, 0x8D, 0x8F, 0x90 and 0x9D stay as they are.
  static constexpr std::uint16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) out += ch;
    else text::append_utf8(out, c < 0xA0 ? kHigh[c - 0x80] : c);
  }
  return out;
}

}  // namespace core::parse::encoding
