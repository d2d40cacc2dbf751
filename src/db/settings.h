#pragma once
// The library's single settings row: the AI switch and the reader's sealed AI service key.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace db {

// The saved AI key as the reader sees it: its last four characters, and whether the AI
// service has turned it down.
struct SavedKey {
  std::string hint;
  bool refused = false;
  friend bool operator==(const SavedKey&, const SavedKey&) = default;
};

// {"hint": ..., "refused": ...}, in this order.
void to_json(nlohmann::ordered_json& j, const SavedKey& k);

// What Db::settings reads: the AI switch and the saved key, absent when none is saved.
struct Settings {
  bool ai_enabled = false;
  std::optional<SavedKey> api_key;
  friend bool operator==(const Settings&, const Settings&) = default;
};

namespace settings {
// The hint shown for a key: its last four Unicode scalar values (the whole key when shorter).
std::string key_hint(std::string_view key);
}  // namespace settings

}  // namespace db
