#pragma once
// Cloud sync with the larkspindle Sync service.

// Inside larkspindle:: because POSIX declares a global function sync().
namespace larkspindle::sync {

// The sync service's built-in base address.
inline constexpr const char* DEFAULT_API_URL = "https://sync.larkspindle.app";

}  // namespace larkspindle::sync
