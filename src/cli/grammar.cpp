/*
 * Parses the command line against a tree of levels, each with its own options, options inherited
 * by every level below, an optional positional and subcommands. Parser::run walks the tokens once,
 * descending into subcommands and validating each option value as it goes. It then fills unset
 * options from the environment and from defaults, and build turns the chosen path and values into
 * the Cli command. Help, version and usage errors come back as ParseExit, carrying the exit status
 * and the text meant for standard output or standard error.
 */
#include "cli/grammar.h"

#include "../sync.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace cli {

namespace {

// Decides how validate checks a value and whether the option takes one: a Flag takes none.
enum class Kind { Path, Text, Host, Port, Flag };

struct OptionDef {
  std::string_view name;  // without the leading "--"
  std::string_view value_name;
  std::string_view help;
  // The environment variable read when the option is not given on the line; empty means none.
  std::string_view env;
  // Used when neither the line nor the environment gives a value; empty means no default, so the
  // option stays absent.
  std::string_view default_text;
  Kind kind;
};

struct PositionalDef {
  std::string_view name;  // field name
  std::string_view value_name;
  Kind kind;
};

struct LevelDef {
  std::string_view name;
  std::string_view about;
  std::vector<OptionDef> options;        // this level only
  std::vector<OptionDef> scoped;         // this level and every level below it
  std::optional<PositionalDef> positional;
  std::vector<LevelDef> subs;
};

constexpr std::string_view kAbout = "A local-first RSS reader";
constexpr std::string_view kVersion = "0.1.0";

// Having no default text, db stays absent without the flag or the variable, and build then leaves
// the Cli's db unset.
const OptionDef kDb{"db", "DB", "Database file [default: the platform data directory]", "LARKSPINDLE_DB", "", Kind::Path};
// Scoped to sync and every level below it, with the library's own default address.
const OptionDef kApi{"api", "API", "Where larkspindle Sync runs", "LARKSPINDLE_SYNC_API", larkspindle::sync::DEFAULT_API_URL, Kind::Text};

// Built afresh for each Parser. The key actions sit one level below sync, so `sync <key level> set
// KEY` is a path four levels deep, counting the root.
LevelDef definition() {
  LevelDef serve{"serve", "Run the background poller and the web API",
                 {{"host", "HOST",
                   "Address to listen on. larkspindle has no login, so only expose it beyond this machine behind "
                   "something that authenticates, like a reverse proxy",
                   "LARKSPINDLE_HOST", "127.0.0.1", Kind::Host},
                  {"port", "PORT", "", "LARKSPINDLE_PORT", "7777", Kind::Port},
                  {"open", "", "Open the web app in your browser", "", "", Kind::Flag}},
                 {}, std::nullopt, {}};
  LevelDef add{"add", "Subscribe to a feed, or to a site that links to one",
               {{"folder", "FOLDER", "Put the feed in this folder, creating it if needed", "", "", Kind::Text}},
               {}, PositionalDef{"url", "URL", Kind::Text}, {}};
  LevelDef refresh{"refresh", "Fetch every feed now", {}, {}, std::nullopt, {}};
  LevelDef ls{"ls", "List folders and feeds with unread counts", {}, {}, std::nullopt, {}};
  LevelDef import{"import", "Import subscriptions from an OPML file", {}, {}, PositionalDef{"file", "FILE", Kind::Path}, {}};
  LevelDef exp{"export", "Print subscriptions as OPML", {}, {}, std::nullopt, {}};
  LevelDef key{"orrinbay-key", "The Orrinbay key the cloud filters every device's feeds with", {}, {}, std::nullopt,
               {{"set", "Filter in the cloud with this key, after Orrinbay accepts it", {}, {},
                 PositionalDef{"key", "KEY", Kind::Text}, {}},
                {"use-saved", "Filter in the cloud with the key saved in this device's Settings", {}, {}, std::nullopt, {}},
                {"remove", "Stop filtering in the cloud and forget the key there", {}, {}, std::nullopt, {}}}};
  LevelDef sync{"sync", "Sync this library with your other devices through larkspindle Sync", {}, {kApi}, std::nullopt,
                {{"login", "Sign in with a code sent to your email, and start syncing", {}, {}, std::nullopt, {}},
                 {"status", "Show the account and what hasn't synced yet", {}, {}, std::nullopt, {}},
                 {"now", "Sync now instead of waiting for the app or `serve` to", {}, {}, std::nullopt, {}},
                 {"logout", "Stop syncing; the library stays on this device", {}, {}, std::nullopt, {}},
                 std::move(key)}};
  // The root holds db as scoped, so every command accepts --db after its own name as well.
  return {"larkspindle", kAbout, {}, {kDb}, std::nullopt,
          {std::move(serve), std::move(add), std::move(refresh), std::move(ls), std::move(import), std::move(exp),
           std::move(sync)}};
}

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and values
// past U+10FFFF. For example, C0 80 decodes to 0 with length 2 and fails the cp < 0x80 check.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4;
    // anything else, a lone 10xxxxxx included, gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// One option's value as the parser validated it.
struct Value {
  // Holds every value as text; flags store "true", and build converts host and port later.
  std::string text;
};

class Parser {
 public:
  // With no arguments, or a first argument with no file name part, usage lines fall back to the
  // fixed program name.
  Parser(const std::vector<std::string>& args, const Env& env) : args_(args), env_(env), root_(definition()) {
    std::string prog = args.empty() ? "larkspindle" : std::filesystem::path(args[0]).filename().string();
    prog_ = prog.empty() ? "larkspindle" : prog;
  }

  // tokens_here counts the tokens seen since the last subcommand, so that a level needing a
  // subcommand can tell a bare call from one that was given only options.
  ParseResult run() {
    std::vector<const LevelDef*> path{&root_};
    std::map<std::string_view, Value> values;
    std::optional<std::string> positional;
    std::size_t tokens_here = 0;
    bool only_positionals = false;

    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      const LevelDef& level = *path.back();
      ++tokens_here;
      // After "--", every token, even one starting with a dash, is taken as a subcommand name or
      // the positional.
      if (!only_positionals && tok == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && tok.size() > 2 && tok.starts_with("--")) {
        std::string_view body = std::string_view(tok).substr(2);
        std::optional<std::string> inline_value;
        // The split is at the first '=', so the value may itself hold '=' or be empty.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          inline_value = std::string(body.substr(eq + 1));
          body = body.substr(0, eq);
        }
        // --help is honoured wherever it appears and shows the help of the level reached so far;
        // --version only at the root.
        if (body == "help" && !inline_value) return help(path, 0);
        if (body == "version" && !inline_value && path.size() == 1) return version();
        // Only options reachable from the current path are found, so `--port 80 serve` fails: port
        // belongs to serve and is unknown before it.
        const OptionDef* opt = find_option(path, body);
        if (!opt) return usage_error(path, "unexpected argument '" + tok + "' found");
        // A flag refuses an inline value such as --open=x; repeating it just sets it again.
        if (opt->kind == Kind::Flag) {
          if (inline_value)
            return usage_error(path, "unexpected value '" + *inline_value + "' for '--" + std::string(opt->name) +
                                         "' found; no more were expected");
          values[opt->name] = {"true"};
          continue;
        }
        std::string value;
        if (inline_value) {
          value = *inline_value;
        } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1][0] == '-')) {
          value = args_[++i];
        } else {
          return usage_error(path, "a value is required for '" + option_display(*opt) + "' but none was supplied");
        }
        if (auto err = validate(opt->kind, value)) return usage_error(path, invalid(value, option_display(*opt), *err));
        // A repeated option keeps its last value.
        values[opt->name] = {std::move(value)};
        continue;
      }
      if (!only_positionals && (tok == "-h")) return help(path, 0);
      if (!only_positionals && tok == "-V" && path.size() == 1) return version();
      // Any other dash token is refused; a lone "-" falls through as a subcommand name or
      // positional.
      if (!only_positionals && tok.size() > 1 && tok[0] == '-')
        return usage_error(path, "unexpected argument '" + tok + "' found");

      // A level with subcommands takes no positional; "help" here prints the help of the
      // subcommands named after it.
      if (!level.subs.empty()) {
        if (tok == "help") return help_subcommand(path, i + 1);
        const LevelDef* sub = find_sub(level, tok);
        if (!sub) return usage_error(path, "unrecognized subcommand '" + tok + "'");
        path.push_back(sub);
        tokens_here = 0;
        continue;
      }
      // Only one positional is taken; a second one reaches the error below.
      if (level.positional && !positional) {
        if (auto err = validate(level.positional->kind, tok))
          return usage_error(path, invalid(tok, "<" + std::string(level.positional->value_name) + ">", *err));
        positional = tok;
        continue;
      }
      return usage_error(path, "unexpected argument '" + tok + "' found");
    }

    const LevelDef& last = *path.back();
    // Ending at a level that needs a subcommand: with nothing given at all, the help goes to
    // standard error with status 2; a token there, or any environment value for a reachable
    // option, makes it a usage error instead.
    if (!last.subs.empty()) {
      bool given = tokens_here > 0;
      for (const OptionDef* opt : accessible(path))
        if (!opt->env.empty() && env_(opt->env)) given = true;
      if (!given) {
        auto h = help(path, 2);
        return h;
      }
      return usage_error(path, "'" + command_name(path) + "' requires a subcommand but one was not provided");
    }
    // A missing required positional, for example `add` with no URL, is a usage error.
    if (last.positional && !positional)
      return usage_error(path, "the following required arguments were not provided:\n  <" +
                                   std::string(last.positional->value_name) + ">");

    // Environment values, then defaults, for every option of the chosen levels.
    for (const OptionDef* opt : accessible(path)) {
      // Values from the line win over the environment, which wins over the default; environment
      // values are validated like tokens.
      if (values.count(opt->name)) continue;
      if (!opt->env.empty()) {
        if (auto v = env_(opt->env)) {
          if (auto err = validate(opt->kind, *v)) return usage_error(path, invalid(*v, option_display(*opt), *err));
          values[opt->name] = {*v};
          continue;
        }
      }
      // With no default, the option stays absent, which build reads as unset for db and folder.
      if (!opt->default_text.empty()) values[opt->name] = {std::string(opt->default_text)};
    }
    return build(path, values, positional);
  }

 private:
  // Scoped options of each level on the path come first, root outward, then the plain options of
  // the last level only. For root, sync, then the key level, this yields db and api.
  std::vector<const OptionDef*> accessible(const std::vector<const LevelDef*>& path) const {
    std::vector<const OptionDef*> out;
    for (std::size_t d = 0; d < path.size(); ++d) {
      for (const OptionDef& o : path[d]->scoped) out.push_back(&o);
      if (d + 1 == path.size())
        for (const OptionDef& o : path[d]->options) out.push_back(&o);
    }
    return out;
  }

  const OptionDef* find_option(const std::vector<const LevelDef*>& path, std::string_view name) const {
    for (const OptionDef* o : accessible(path))
      if (o->name == name) return o;
    return nullptr;
  }

  static const LevelDef* find_sub(const LevelDef& level, std::string_view name) {
    for (const LevelDef& s : level.subs)
      if (s.name == name) return &s;
    return nullptr;
  }

  // Returns the reason text when the value is refused, nothing when it is accepted.
  static std::optional<std::string> validate(Kind kind, const std::string& v) {
    switch (kind) {
      case Kind::Path:
        // A path is checked only for being non-empty; its bytes need not be UTF-8.
        if (v.empty()) return "a value is required but none was supplied";
        return std::nullopt;
      case Kind::Text:
        if (!valid_utf8(v)) return "invalid UTF-8";
        return std::nullopt;
      case Kind::Host: {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(v, ec);
        // Scope ids ("fe80::1%eth0") are not address literals.
        if (ec || v.find('%') != std::string::npos) return "invalid IP address syntax";
        (void)addr;
        return std::nullopt;
      }
      case Kind::Port: {
        std::string_view s = v;
        // For example, "+07777" loses the plus, then the leading zero, leaving four digits, which
        // are accepted. "65536" has five digits above "65535" and is refused. All zeros leave no
        // digits and mean port 0.
        if (s.starts_with('+')) s.remove_prefix(1);
        if (s.empty()) return "cannot parse integer from empty string";
        if (s.find_first_not_of("0123456789") != std::string_view::npos) return "invalid digit found in string";
        // Leading zeros say nothing about the size; past five digits it is out of range.
        const auto digits = s.substr(std::min(s.find_first_not_of('0'), s.size()));
        // At equal length, comparing digit strings orders them like numbers.
        if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
          return std::string(s) + " is not in 0..=65535";
        return std::nullopt;
      }
      case Kind::Flag:
        return std::nullopt;
    }
    return std::nullopt;
  }

  static std::string invalid(const std::string& value, const std::string& display, const std::string& why) {
    return "invalid value '" + value + "' for '" + display + "': " + why;
  }

  static std::string option_display(const OptionDef& o) {
    std::string s = "--" + std::string(o.name);
    if (o.kind != Kind::Flag) s += " <" + std::string(o.value_name) + ">";
    return s;
  }

  std::string command_name(const std::vector<const LevelDef*>& path) const {
    std::string s = prog_;
    for (std::size_t d = 1; d < path.size(); ++d) s += " " + std::string(path[d]->name);
    return s;
  }

  std::string usage_line(const std::vector<const LevelDef*>& path) const {
    const LevelDef& l = *path.back();
    std::string s = "Usage: " + command_name(path);
    if (!accessible(path).empty()) s += " [OPTIONS]";
    if (l.positional) s += " <" + std::string(l.positional->value_name) + ">";
    if (!l.subs.empty()) s += " <COMMAND>";
    return s;
  }

  // Usage errors go to standard error with status 2, followed by the usage of the level reached.
  ParseExit usage_error(const std::vector<const LevelDef*>& path, const std::string& message) const {
    return {2, "", "error: " + message + "\n\n" + usage_line(path) + "\n\nFor more information, try '--help'.\n"};
  }

  ParseExit version() const { return {0, std::string(root_.name) + " " + std::string(kVersion) + "\n", ""}; }

  std::string help_text(const std::vector<const LevelDef*>& path) const {
    const LevelDef& l = *path.back();
    std::string out = std::string(l.about) + "\n\n" + usage_line(path) + "\n";
    auto table = [&out](std::string_view heading, const std::vector<std::pair<std::string, std::string>>& rows) {
      if (rows.empty()) return;
      std::size_t width = 0;
      for (const auto& r : rows) width = std::max(width, r.first.size());
      out += "\n" + std::string(heading) + ":\n";
      for (const auto& [left, right] : rows) {
        std::string line = "  " + left;
        // Descriptions line up two spaces past the widest left column; a row with no description
        // prints its left part alone.
        if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
        out += line + "\n";
      }
    };
    std::vector<std::pair<std::string, std::string>> commands;
    for (const LevelDef& s : l.subs) commands.emplace_back(std::string(s.name), std::string(s.about));
    if (!l.subs.empty()) commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    table("Commands", commands);
    if (l.positional) table("Arguments", {{"<" + std::string(l.positional->value_name) + ">", ""}});
    std::vector<std::pair<std::string, std::string>> options;
    for (const OptionDef* o : accessible(path)) {
      std::string right(o->help);
      auto annotate = [&right](const std::string& a) { right += right.empty() ? a : " " + a; };
      if (!o->env.empty()) {
        // The help shows each variable's current value, empty when unset.
        auto v = env_(o->env);
        annotate("[env: " + std::string(o->env) + "=" + (v ? *v : "") + "]");
      }
      if (!o->default_text.empty()) annotate("[default: " + std::string(o->default_text) + "]");
      options.emplace_back("    " + option_display(*o), right);
    }
    // -h and -V are not in the tree, so they are appended here; version shows only at the root, as
    // run accepts it only there.
    options.emplace_back("-h, --help", "Print help");
    if (path.size() == 1) options.emplace_back("-V, --version", "Print version");
    table("Options", options);
    return out;
  }

  ParseExit help(const std::vector<const LevelDef*>& path, int status) const {
    std::string text = help_text(path);
    return status == 0 ? ParseExit{0, text, ""} : ParseExit{status, "", text};
  }

  // Walks the names after "help" from the level where it appeared; a name past a level without
  // subcommands is reported as unrecognized.
  ParseResult help_subcommand(std::vector<const LevelDef*> path, std::size_t from) const {
    for (std::size_t i = from; i < args_.size(); ++i) {
      const LevelDef* sub = find_sub(*path.back(), args_[i]);
      if (!sub) return usage_error(path, "unrecognized subcommand '" + args_[i] + "'");
      path.push_back(sub);
    }
    return help(path, 0);
  }

  // Relies on run's checks: host, port and api always hold a validated value or a default, so `at`
  // finds them, and the text parses without error. The positional exists for add, import and set
  // because run requires it.
  ParseResult build(const std::vector<const LevelDef*>& path, std::map<std::string_view, Value>& values,
                    const std::optional<std::string>& positional) const {
    Cli cli;
    if (auto it = values.find("db"); it != values.end()) cli.db = std::filesystem::path(it->second.text);
    // path[1] exists because a level with subcommands never reaches build; any command not matched
    // below is sync, whose path also holds its action.
    std::string_view cmd = path[1]->name;
    auto text = [&values](std::string_view name) { return values.at(name).text; };
    if (cmd == "serve") {
      Serve s;
      s.host = boost::asio::ip::make_address(text("host"));
      s.port = static_cast<std::uint16_t>(std::stoul(text("port")));
      s.open = values.count("open") > 0;
      cli.command = s;
    } else if (cmd == "add") {
      Add a{*positional, std::nullopt};
      if (auto it = values.find("folder"); it != values.end()) a.folder = it->second.text;
      cli.command = a;
    } else if (cmd == "refresh") {
      cli.command = Refresh{};
    } else if (cmd == "ls") {
      cli.command = Ls{};
    } else if (cmd == "import") {
      cli.command = Import{std::filesystem::path(*positional)};
    } else if (cmd == "export") {
      cli.command = Export{};
    } else {
      std::string_view action = path[2]->name;
      SyncAction sa;
      if (action == "login") sa = SyncLogin{};
      else if (action == "status") sa = SyncStatus{};
      else if (action == "now") sa = SyncNow{};
      else if (action == "logout") sa = SyncLogout{};
      else {
        std::string_view k = path[3]->name;
        CloudKeyAction ka;
        // Set is the only key action with a positional, so the positional holds the key.
        if (k == "set") ka = CloudKeySet{*positional};
        else if (k == "use-saved") ka = CloudKeyUseSaved{};
        else ka = CloudKeyRemove{};
        sa = SyncOrrinbayKey{ka};
      }
      cli.command = Sync{sa, text("api")};
    }
    return cli;
  }

  const std::vector<std::string>& args_;
  const Env& env_;
  LevelDef root_;
  std::string prog_;
};

}  // namespace

// Looks each name up only when asked, so the value seen is the environment's at that moment.
Env process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
}

// A fresh Parser for each call; it keeps references to args and env, which live until run returns.
ParseResult parse(const std::vector<std::string>& args, const Env& env) { return Parser(args, env).run(); }

}  // namespace cli
