#pragma once
// A stand-in for the sync service on 127.0.0.1 at a free port: accounts with e-mail codes and
// bearer session tokens, per account one ordered change list with sequence numbers (a
// device's own pushes come back in its pulls), pages of at most 500 with `more`, the account
// record and the cloud AI key. Any path can be told to answer 401, 5xx, malformed JSON,
// slowly, not at all, or (the pull) with empty pages that say `more` and never move on, or move
// on by one for ever. Every request is recorded as sent. It also runs as a process of its own
// (fake_sync_service), steered over HTTP:
//
//   GET  /_fake/code?email=E       the last code sent to E (404 when none), as plain text
//   POST /_fake/fault              {"path": "/v1/sync/push" or "" for every path,
//                                   "fault": "none" | "401" | "500" | "malformed" | "slow" |
//                                            "silent" | "endless" | "advancing"}
//   GET  /_fake/changes?email=E    the account's change list as JSON
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_server.h"

namespace support {

class FakeSync {
 public:
  enum class Fault { None, Unauthorized, ServerError, Malformed, Slow, Silent, Endless, Advancing };

  struct Change {
    std::int64_t seq = 0;
    std::string entity, key, field;
    nlohmann::json value;
    std::string hlc;
  };

  FakeSync();
  ~FakeSync();
  FakeSync(const FakeSync&) = delete;
  FakeSync& operator=(const FakeSync&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return server_.origin(); }  // the base URL, no trailing slash

  // Answers `path` (all paths when empty) with `fault` from now on; Fault::None restores it.
  void fault(const std::string& path, Fault fault);
  // How long a slow answer waits before its headers (a silent one waits an hour).
  void slow_by(std::chrono::milliseconds delay);

  // The code last sent to `email`; none before one was asked for.
  std::optional<std::string> code(const std::string& email) const;
  // Signs `email` in as the service would after a right code; gives the session token.
  std::string session(const std::string& email);
  // Ends every session, as the service does when it revokes them.
  void revoke_sessions();

  std::vector<Change> changes(const std::string& email) const;
  // Appends a change as another device's push would.
  void add_change(const std::string& email, Change change);
  std::optional<std::string> cloud_key(const std::string& email) const;
  // What GET /v1/account answers as `aiFilters` for the account ("off" until a key is set).
  void set_ai_filters(const std::string& email, std::string state);

  std::vector<Request> requests(std::string_view path) const { return server_.requests(path); }
  std::vector<Request> requests() const { return server_.requests(); }

 private:
  struct Account {
    std::vector<Change> changes;
    std::optional<std::string> key;
    std::optional<std::string> ai_filters;  // set by a test; else from the key
  };

  Reply handle(const Request& r);
  Reply faulty(Fault f) const;
  std::optional<std::string> account_of(const Request& r) const;  // by bearer token
  std::string issue_token(const std::string& email);              // with m_ held
  Reply send_code(const Request& r);
  Reply sign_in(const Request& r);
  Reply sign_out(const Request& r);
  Reply account(const std::string& email);
  Reply push(const std::string& email, const Request& r);
  Reply pull(const std::string& email, const Request& r);
  Reply put_key(const std::string& email, const Request& r);
  Reply control(const Request& r);

  mutable std::mutex m_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> codes_;   // e-mail -> code
  std::map<std::string, std::string> tokens_;  // token -> e-mail
  std::map<std::string, Fault> faults_;        // path ("" for all) -> fault
  std::chrono::milliseconds slow_{1500};
  std::uint64_t issued_ = 0;
  ScriptedServer server_;  // last: its thread calls handle()
};

}  // namespace support
