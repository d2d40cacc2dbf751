/*
 * Tests cli::parse against argument lists and a map standing in for the environment. parse returns
 * a variant holding either a parsed Cli or a ParseExit with a status and the text for each output
 * stream. run prepends a program path as the first argument and splits the variant into Outcome.
 * Exactly one of Outcome's two fields is set. The tests check usage errors, help and version
 * exits, serve's values and their precedence, and where global and nested options may appear.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using cli::Cli;
using cli::ParseExit;

struct Outcome {
  std::optional<Cli> cli;
  std::optional<ParseExit> exit;
};

Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // parse expects the program's own path first, as in argv.
  args.insert(args.begin(), "/usr/local/bin/larkspindle");
  cli::Env lookup = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto r = cli::parse(args, lookup);
  // A parse that did not produce a Cli must have produced a ParseExit, so std::get cannot throw
  // here.
  if (auto* c = std::get_if<Cli>(&r)) return {*c, std::nullopt};
  return {std::nullopt, std::get<ParseExit>(r)};
}

TEST(Grammar, UsageErrorsAndExits) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* err_contains;  // on standard error; nullptr: standard output holds the text
  };
  // Every row must end in a ParseExit. Usage errors exit 2 with text only on standard error, while
  // help and version exit 0 with text only on standard output. With no arguments, the full help is
  // shown, but with LARKSPINDLE_DB set the message is "requires a subcommand". A port with leading
  // zeros is still checked by value, and LARKSPINDLE_PORT goes through the same validation as
  // --port.
  const Case cases[] = {
      {{}, {}, 2, "A local-first RSS reader"},
      {{}, {{"LARKSPINDLE_DB", "/tmp/x.db"}}, 2, "requires a subcommand"},
      {{"sync"}, {}, 2, "Sync this library with your other devices"},
      {{"sync", "orrinbay-key"}, {}, 2, "The Orrinbay key the cloud filters"},
      {{"sync", "--api", "https://a.example"}, {}, 2, "requires a subcommand"},
      {{"serve", "--version"}, {}, 2, "unexpected argument '--version'"},
      {{"serve", "--host", "localhost"}, {}, 2, "invalid value 'localhost'"},
      {{"serve", "--port", "65536"}, {}, 2, "invalid value '65536'"},
      {{"serve", "--port", "70000"}, {}, 2, "invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"},
      {{"serve", "--port", "0065536"}, {}, 2, "0065536 is not in 0..=65535"},
      {{"serve", "--port", "99999x"}, {}, 2, "invalid digit found in string"},
      {{"serve", "--port", "-1"}, {}, 2, "error:"},
      {{"serve", "--port", "abc"}, {}, 2, "invalid value 'abc'"},
      {{"serve"}, {{"LARKSPINDLE_PORT", "abc"}}, 2, "invalid value 'abc'"},
      {{"serve", "--open=x"}, {}, 2, "unexpected value 'x'"},
      {{"add"}, {}, 2, "<URL>"},
      {{"--db", "", "ls"}, {}, 2, "invalid value ''"},
      {{"--db=", "ls"}, {}, 2, "invalid value ''"},
      {{"import", ""}, {}, 2, "invalid value ''"},
      {{"--api", "x", "sync", "now"}, {}, 2, "unexpected argument '--api'"},
      {{"ls", "--api", "x"}, {}, 2, "unexpected argument '--api'"},
      {{"frobnicate"}, {}, 2, "unrecognized subcommand 'frobnicate'"},
      {{"ls", "extra"}, {}, 2, "unexpected argument 'extra'"},
      {{"add", "\xff"}, {}, 2, "invalid value"},
      {{"--version"}, {}, 0, nullptr},
      {{"--help"}, {}, 0, nullptr},
      {{"help", "sync", "now"}, {}, 0, nullptr},
      {{"serve", "--help"}, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Bracketing each argument makes empty ones visible, so {"--db", "", "ls"} prints as
    // [--db][][ls].
    for (const auto& a : c.args) joined += "[" + a + "]";
    Outcome o = run(c.args, c.env);
    ASSERT_FALSE(o.cli) << joined;
    EXPECT_EQ(o.exit->status, c.status) << joined;
    if (c.err_contains) {
      EXPECT_TRUE(o.exit->out.empty()) << joined;
      EXPECT_NE(o.exit->err.find(c.err_contains), std::string::npos) << joined << "\n" << o.exit->err;
    } else {
      EXPECT_TRUE(o.exit->err.empty()) << joined;
      EXPECT_FALSE(o.exit->out.empty()) << joined;
    }
  }
}

TEST(Grammar, VersionAndHelpTexts) {
  EXPECT_EQ(run({"--version"}).exit->out, "larkspindle 0.1.0\n");
  std::string top = run({"--help"}).exit->out;
  EXPECT_NE(top.find("Usage: larkspindle [OPTIONS] <COMMAND>"), std::string::npos);
  // serve is listed before export in the top-level help.
  EXPECT_LT(top.find("serve"), top.find("export"));
  EXPECT_NE(top.find("--db <DB>"), std::string::npos);
  std::string now = run({"sync", "help", "now"}).exit->out;
  // The help text is wrapped, so the line break after "to" is part of the expected output.
  EXPECT_NE(now.find("Sync now instead of waiting for the app or `serve` to\n"), std::string::npos);
  EXPECT_NE(now.find("--api <API>"), std::string::npos);
}

TEST(Grammar, ServeValuesAndPrecedence) {
  auto d = run({"serve"});
  ASSERT_TRUE(d.cli);
  auto& s = std::get<cli::Serve>(d.cli->command);
  EXPECT_EQ(s.host.to_string(), "127.0.0.1");
  EXPECT_EQ(s.port, 7777);
  EXPECT_FALSE(s.open);
  EXPECT_FALSE(d.cli->db);

  for (const char* host : {"::1", "0.0.0.0"}) {
    auto o = run({"serve", "--host", host});
    ASSERT_TRUE(o.cli) << host;
    EXPECT_EQ(std::get<cli::Serve>(o.cli->command).host.to_string(), host);
  }
  // Both ends of the port range, 0 and 65535, are accepted.
  for (auto [text, port] : {std::pair{"0", 0}, std::pair{"65535", 65535}}) {
    auto o = run({"serve", "--port", text});
    ASSERT_TRUE(o.cli) << text;
    EXPECT_EQ(std::get<cli::Serve>(o.cli->command).port, port);
  }
  // The --port flag beats LARKSPINDLE_PORT, and LARKSPINDLE_HOST fills the host because no --host
  // was given.
  auto env = run({"serve", "--port", "9000", "--open"}, {{"LARKSPINDLE_PORT", "8080"}, {"LARKSPINDLE_HOST", "::1"}});
  ASSERT_TRUE(env.cli);
  EXPECT_EQ(std::get<cli::Serve>(env.cli->command).port, 9000);
  EXPECT_EQ(std::get<cli::Serve>(env.cli->command).host.to_string(), "::1");
  EXPECT_TRUE(std::get<cli::Serve>(env.cli->command).open);
  // The "--port=1234" form is read like a separate value.
  auto from_env = run({"serve", "--port=1234"});
  EXPECT_EQ(std::get<cli::Serve>(from_env.cli->command).port, 1234);
}

TEST(Grammar, GlobalOptionsAndSubcommands) {
  auto before = run({"--db", "/tmp/lib.db", "ls"});
  // --db is global: it is accepted before or after the subcommand with the same result, and also
  // after a nested subcommand, as below.
  auto after = run({"ls", "--db", "/tmp/lib.db"});
  ASSERT_TRUE(before.cli && after.cli);
  EXPECT_EQ(before.cli->db, after.cli->db);
  EXPECT_EQ(*after.cli->db, "/tmp/lib.db");
  EXPECT_TRUE(std::holds_alternative<cli::Ls>(after.cli->command));

  auto deep = run({"sync", "orrinbay-key", "remove", "--db", "/x.db"});
  ASSERT_TRUE(deep.cli);
  EXPECT_EQ(*deep.cli->db, "/x.db");

  // An empty URL passes parsing for add, unlike an empty --db or import file, which the cases
  // above reject.
  auto add = run({"add", "", "--folder", "Tech"});
  ASSERT_TRUE(add.cli);
  EXPECT_EQ(std::get<cli::Add>(add.cli->command).url, "");
  EXPECT_EQ(std::get<cli::Add>(add.cli->command).folder, "Tech");

  // --api given after the nested key subcommand still lands on Sync.
  auto set = run({"sync", "orrinbay-key", "set", "sk-1", "--api", "https://s.example"});
  ASSERT_TRUE(set.cli);
  auto& sync = std::get<cli::Sync>(set.cli->command);
  EXPECT_EQ(sync.api, "https://s.example");
  auto& key = std::get<cli::SyncOrrinbayKey>(sync.action);
  EXPECT_EQ(std::get<cli::CloudKeySet>(key.action).key, "sk-1");

  auto login = run({"sync", "--api", "http://127.0.0.1:9", "login"});
  ASSERT_TRUE(login.cli);
  EXPECT_EQ(std::get<cli::Sync>(login.cli->command).api, "http://127.0.0.1:9");
  EXPECT_TRUE(std::holds_alternative<cli::SyncLogin>(std::get<cli::Sync>(login.cli->command).action));
  // LARKSPINDLE_SYNC_API supplies the address when no --api is given. Without either, the built-in
  // address below is used.
  auto dflt = run({"sync", "status"}, {{"LARKSPINDLE_SYNC_API", "https://env.example"}});
  EXPECT_EQ(std::get<cli::Sync>(dflt.cli->command).api, "https://env.example");
  auto builtin = run({"sync", "logout"});
  EXPECT_EQ(std::get<cli::Sync>(builtin.cli->command).api, "https://sync.larkspindle.app");

  auto imp = run({"import", "subs.opml"});
  EXPECT_EQ(std::get<cli::Import>(imp.cli->command).file, "subs.opml");
}

}  // namespace
