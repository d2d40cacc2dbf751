#pragma once
// HTTP/2 frames as bytes, for clients that bend the protocol on purpose (a window that never
// opens, a flood of frames) where a real client library would not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace h2_frames {

enum Type : std::uint8_t { data = 0, headers = 1, rst_stream = 3, settings = 4, ping = 6, goaway = 7 };
enum Flag : std::uint8_t { end_stream = 1, ack = 1, end_headers = 4 };
inline constexpr std::uint16_t kInitialWindowSize = 4;
inline constexpr std::uint32_t kCancel = 8, kEnhanceYourCalm = 11;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {});
// The client's connection preface with its SETTINGS (identifier, value).
std::string preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
// A request's HEADERS frame for 127.0.0.1:`port`; one without `end` has a body to follow.
std::string request(std::uint32_t stream, std::string_view method, std::string_view path, unsigned short port,
                    bool end);
// A RST_STREAM frame as the server sends it.
std::string rst_stream_frame(std::uint32_t stream, std::uint32_t code);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
// The whole frames in what a server sent.
std::vector<Frame> parse(std::string_view bytes);
// The error code of a GOAWAY frame among them; none when there is none.
std::optional<std::uint32_t> goaway_code(std::string_view bytes);

}  // namespace h2_frames
