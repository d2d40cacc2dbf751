#pragma once
// The command line of `larkspindle`: a declarative table of levels and options, the parser that
// walks it, and the typed result.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

struct Serve {
  boost::asio::ip::address host;
  std::uint16_t port = 0;
  bool open = false;
};
struct Add {
  std::string url;
  std::optional<std::string> folder;
};
struct Refresh {};
struct Ls {};
struct Import {
  std::filesystem::path file;
};
struct Export {};

struct CloudKeySet {
  std::string key;
};
struct CloudKeyUseSaved {};
struct CloudKeyRemove {};
using CloudKeyAction = std::variant<CloudKeySet, CloudKeyUseSaved, CloudKeyRemove>;

struct SyncLogin {};
struct SyncStatus {};
struct SyncNow {};
struct SyncLogout {};
struct SyncOrrinbayKey {
  CloudKeyAction action;
};
using SyncAction = std::variant<SyncLogin, SyncStatus, SyncNow, SyncLogout, SyncOrrinbayKey>;

struct Sync {
  SyncAction action;
  std::string api;
};

using Command = std::variant<Serve, Add, Refresh, Ls, Import, Export, Sync>;

struct Cli {
  std::optional<std::filesystem::path> db;
  Command command;
};

// Looks up an environment variable; nothing when unset.
using Env = std::function<std::optional<std::string>(std::string_view)>;
Env process_env();

// Either a parsed command line, or what the process prints and its exit status (help and
// version on standard output with 0, usage errors on standard error with 2).
struct ParseExit {
  int status;
  std::string out;
  std::string err;
};
using ParseResult = std::variant<Cli, ParseExit>;

// `args` are the process arguments, the program's invoked name first.
ParseResult parse(const std::vector<std::string>& args, const Env& env);

}  // namespace cli
