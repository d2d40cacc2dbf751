#pragma once
// The failure of every sync operation, each kind with its fixed message.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "db/error.h"

namespace larkspindle::sync {

struct SyncError {
  struct Db {
    db::DbError error;
  };
  struct SignedOut {};
  struct WrongCode {};
  struct KeyRefused {};
  struct NoKeyHere {};
  struct Status {
    std::uint16_t status = 0;
    std::string body;
  };
  struct Http {
    std::string text;  // the HTTP client's
  };
  struct Json {
    std::string text;  // the JSON reader's, naming line and column
  };
  using Value = std::variant<Db, SignedOut, WrongCode, KeyRefused, NoKeyHere, Status, Http, Json>;
  Value value;

  SyncError() = default;
  SyncError(Value v) : value(std::move(v)) {}
  explicit SyncError(db::DbError e) : value(Db{std::move(e)}) {}

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(value);
  }
  // The status of a Status failure; none for the other kinds.
  std::optional<std::uint16_t> status() const;

  // "signed out: the session is no longer valid", "the sync service answered 500: down", ...
  std::string message() const;
  // The cause that follows the message in a chain: the store error's own cause; none for the
  // others, whose carried texts are already part of the message.
  std::optional<std::string> source() const;
};

}  // namespace larkspindle::sync
