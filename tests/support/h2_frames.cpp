/*
 * Builds raw HTTP/2 frames byte by byte and splits a server's bytes back into frames. Every frame
 * is a 9-byte header (24-bit length, type, flags, 31-bit stream id) followed by its payload.
 * Requests carry a hand-built HPACK header block, so no encoder state is needed.
 */
#include "support/h2_frames.h"

#include <optional>

namespace h2_frames {
namespace {

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  // Writes the low `bytes` bytes of v, most significant first: be(6, 3) gives 00 00 06.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
  return out;
}

std::uint32_t read_be(std::string_view s) {
  std::uint32_t v = 0;
  // Folds bytes in most significant first; callers pass at most 4 bytes, so the value fits.
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

// A literal field without indexing whose name is entry `index` of the static table.
std::string literal(std::uint8_t index, std::string_view value) {
  // One byte each for the index and the length, which holds only for indices below 15 and values
  // shorter than 127 bytes.
  return std::string(1, char(index)) + char(value.size()) + std::string(value);
}

}  // namespace

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  return be(payload.size(), 3) + char(type) + char(flags) + be(stream, 4) + std::string(payload);
}

std::string preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) payload += be(id, 2) + be(value, 4);
  // Each setting adds 6 bytes (2 for the identifier, 4 for the value); SETTINGS always travels on
  // stream 0.
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(Type::settings, 0, 0, payload);
}

std::string request(std::uint32_t stream, std::string_view method, std::string_view path, unsigned short port,
                    bool end) {
  // :method GET and POST, and :scheme http, are whole entries of the static table.
  std::string block(1, method == "POST" ? char(0x83) : char(0x82));
  block += char(0x86);
  block += literal(4, path) + literal(1, "127.0.0.1:" + std::to_string(port));
  // The whole block fits one frame, so END_HEADERS is always set.
  return frame(Type::headers, Flag::end_headers | (end ? Flag::end_stream : 0), stream, block);
}

std::string rst_stream_frame(std::uint32_t stream, std::uint32_t code) {
  return frame(Type::rst_stream, 0, stream, be(code, 4));
}

std::vector<Frame> parse(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    const auto length = read_be(bytes.substr(0, 3));
    // A frame whose payload has not fully arrived stops parsing; its bytes are left out.
    if (bytes.size() < 9 + length) break;
    // The mask drops the reserved top bit of the stream id.
    out.push_back({std::uint8_t(bytes[3]), std::uint8_t(bytes[4]), read_be(bytes.substr(5, 4)) & 0x7fffffff,
                   std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return out;
}

std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
  for (const auto& f : parse(bytes)) {
    // The payload's first 4 bytes are the last stream id, so the code is bytes 4 to 7; only the
    // first GOAWAY counts.
    if (f.type == Type::goaway && f.payload.size() >= 8) return read_be(std::string_view(f.payload).substr(4, 4));
  }
  return std::nullopt;
}

}  // namespace h2_frames
