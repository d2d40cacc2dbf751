// The scans that make a document fit for libxml2 give, on any input, exactly what their
// byte-at-a-time references give.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/parse/prepare.h"
#include "core/parse/text.h"
#include "core/prepare_reference.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s differs from the reference\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xml = core::parse::xml;
  namespace text = core::parse::text;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (text::valid_utf8(in) != reference::valid_utf8(in)) fail("valid_utf8");
  if (xml::strip_controls(in) != reference::strip_controls(in)) fail("strip_controls");
  if (xml::escape_bare_ampersands(in) != reference::escape_bare_ampersands(in)) fail("escape_bare_ampersands");
  if (xml::prepare(in) != reference::prepare(in)) fail("prepare");
  return 0;
}
