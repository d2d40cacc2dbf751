// The AI agent client: the bytes of its questions, reading the answers, the failures, and the
// refused key shared by every copy of a client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/tunnel.h"
#include "tuko/tuko_fixture.h"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using store_test::address;
using store_test::must;
using support::FakeTuko;
using tuko::FilterReply;
using tuko::Reply;
using tuko::Tuko;
using tuko::TukoError;
using tuko_test::AiLibrary;

model::SidebarFeed site(std::int64_t id, std::string title) {
  return model::SidebarFeed{.id = model::FeedId{id},
                            .slug = "s" + std::to_string(id),
                            .title = std::move(title),
                            .url = address("https://example.com/" + std::to_string(id)),
                            .site_url = std::nullopt};
}

// Sidebar order: "tech" before "art-2", so the wire shows that members are sorted.
std::vector<model::SidebarFolder> two_folders() {
  // Tech holds two sites and Art none. In kFolderQuestion the criteria are keyed by slug and
  // sorted, so "art-2" comes first although its folder is second here. The titles inside a folder
  // keep their sidebar order and are not sorted.
  return {
      model::SidebarFolder{model::Folder{model::FolderId{1}, "tech", "Tech"},
                           {site(1, "Ünïcode Weekly"), site(2, "Byte Log")}},
      model::SidebarFolder{model::Folder{model::FolderId{2}, "art-2", "Art"}, {}},
  };
}

// 25 articles of which the first 3 have no title.
core::ParsedFeed long_feed() {
  // Each article gets a guid "g<i>", an optional title and a third value that falls as i rises,
  // from 999 down to 975.
  std::vector<core::NewItem> items;
  for (int i = 1; i <= 25; ++i) {
    std::optional<std::string> title;
    // Articles 1 to 3 stay untitled. The folder question lists only Post 4 to Post 13, so untitled
    // articles are skipped and ten titles are kept.
    if (i > 3) title = "Post " + std::to_string(i);
    items.push_back(store_test::article("g" + std::to_string(i), title, 1000 - i));
  }
  // The feed is titled "Sïte" and has no site address, so the folder question falls back to the
  // address passed in.
  return store_test::document(std::move(items), "Sïte");
}

const std::string kFolderQuestion =
    R"({"model":"tuko-latest","questions":{"folder":{"criteria":{"art-2":{"folder":"Art","sites_already_in_it":[]},)"
    R"("tech":{"folder":"Tech","sites_already_in_it":["Ünïcode Weekly","Byte Log"]},)"
    R"("~none":"None of these folders suits the site; it's better left outside any folder."},)"
    R"("instructions":"The reader groups the sites they follow into folders. Which folder should `site` go in, )"
    R"(judging by what it publishes? Each folder lists the sites already in it.","type":"choice"}},)"
    R"("state":{"site":{"address":"https://site.example/feed.xml","recent_articles":["Post 4","Post 5","Post 6",)"
    R"("Post 7","Post 8","Post 9","Post 10","Post 11","Post 12","Post 13"],"title":"Sïte"}}})";

// This is a fragment without its braces, spliced into the expected request by concatenation. Its
// instructions carry the reader's text under a member named after the question.
const std::string kUnwantedQuestion =
    R"("unwanted":{"criteria":{"false":"The article is not something the reader ruled out.",)"
    R"("true":"The article is the kind of thing the reader doesn't want to see."},)"
    R"("instructions":{"question":"The reader described in `unwanted` what they don't want to see from this site. )"
    R"(Is `article` something they don't want to see?","unwanted":"Sport"},"type":"noul"})";

// "wanted" sorts after "unwanted" because 'u' < 'w', which is why the expected bytes append this
// fragment second.
const std::string kWantedQuestion =
    R"("wanted":{"criteria":{"false":"The article is not something the reader asked to see.",)"
    R"("true":"The article fits what the reader wants to see."},)"
    R"("instructions":{"question":"The reader described in `wanted` what they want to see from this site. )"
    R"(Is `article` something they want to see?","wanted":"Café ☕ news"},"type":"noul"})";

TEST(TukoRequest, FolderQuestionBytes) {
  // The whole request must match byte for byte, so any change to member names, member order or the
  // feed excerpt fails here.
  EXPECT_EQ(tuko::serialize(tuko::folder_request(two_folders(), long_feed(), "https://site.example/feed.xml")),
            kFolderQuestion);

  // The feed's own site address wins over the address given.
  auto doc = long_feed();
  doc.site_url = address("https://site.example/");
  // With no folders only the "~none" criterion remains, so a site can still be asked about when
  // the sidebar is empty.
  auto q = tuko::folder_request({}, doc, "https://site.example/feed.xml");
  EXPECT_EQ(q["state"]["site"]["address"], "https://site.example/");
  EXPECT_EQ(tuko::serialize(q["questions"]["folder"]["criteria"]),
            R"({"~none":"None of these folders suits the site; it's better left outside any folder."})");
}

TEST(TukoRequest, FilterQuestionBytes) {
  // Filters takes the wanted text first and the unwanted text second: "Café ☕ news" lands in the
  // wanted question. The quotes and the newline in the summary come out as JSON escapes.
  EXPECT_EQ(tuko::serialize(tuko::filters_request(filter::Filters{"Café ☕ news", "Sport"}, "Sïte", "Über",
                                                  "A \"quoted\"\nline")),
            R"({"model":"tuko-latest","questions":{)" + kUnwantedQuestion + "," + kWantedQuestion +
                R"(},"state":{"article":{"site":"Sïte","summary":"A \"quoted\"\nline","title":"Über"}}})");

  // Only the questions the feed has a text for; an article without title or summary.
  EXPECT_EQ(tuko::serialize(tuko::filters_request(filter::Filters{std::nullopt, "Sport"}, "S", {}, {})),
            R"({"model":"tuko-latest","questions":{)" + kUnwantedQuestion +
                R"(},"state":{"article":{"site":"S","summary":null,"title":null}}})");
  // Wanted alone gives exactly one question, mirroring the unwanted-only case above.
  auto wanted_only = tuko::filters_request(filter::Filters{"x", std::nullopt}, "S", {}, {});
  EXPECT_EQ(wanted_only["questions"].size(), 1u);
  EXPECT_TRUE(wanted_only["questions"].contains("wanted"));
}

TEST(TukoRequest, MembersInByteOrderAndBadUtf8Replaced) {
  // Keys compare as raw UTF-8 bytes: "Z" (0x5A) < "a" < "z" < "~" (0x7E) < "é" (lead byte 0xC3).
  // Nested objects sort the same way, and the lone 0xFF byte must come out as U+FFFD, encoded EF
  // BF BD.
  json j = {{"é", 1}, {"z", 2}, {"Z", 3}, {"~", 4}, {"a", {{"b", "\xff"}, {"A", "ü"}}}};
  EXPECT_EQ(tuko::serialize(j), "{\"Z\":3,\"a\":{\"A\":\"ü\",\"b\":\"\xEF\xBF\xBD\"},\"z\":2,\"~\":4,\"é\":1}");
}

TEST(TukoReply, Decoding) {
  // Members the decoder doesn't read, here "x" and "y", are ignored. The whole-number confidence 1
  // decodes as the double 1.0.
  auto folder = tuko::decode<Reply>(R"({"answers":{"folder":{"choice":"tech","confidence":1,"why":"x"},"x":[]},"y":0})");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->answers.folder.choice, "tech");
  EXPECT_EQ(folder->answers.folder.confidence, 1.0);

  // Either filter answer may be present, and each holds a single noul number.
  auto both = tuko::decode<FilterReply>(R"({"answers":{"wanted":{"noul":0.25},"unwanted":{"noul":1}}})");
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->answers.wanted->noul, 0.25);
  EXPECT_EQ(both->answers.unwanted->noul, 1.0);
  // A null answer and an absent one both leave the optional empty.
  auto none = tuko::decode<FilterReply>(R"({"answers":{"wanted":null}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->answers.wanted);
  EXPECT_FALSE(none->answers.unwanted);

  struct Case {
    bool filter;
    const char* body;
    const char* text;
  };
  // Each text names the first failing member by its dotted path. A folder reply requires
  // answers.folder with both choice and confidence, while a filter reply only checks the answers
  // it contains.
  const Case cases[] = {
      {false, "{}", "unexpected answer from Orrinbay: missing member `answers`"},
      {false, R"({"answers":{}})", "unexpected answer from Orrinbay: missing member `answers.folder`"},
      {false, R"({"answers":[]})", "unexpected answer from Orrinbay: member `answers` is not an object"},
      {false, R"({"answers":{"folder":{"choice":1,"confidence":0.5}}})",
       "unexpected answer from Orrinbay: member `answers.folder.choice` is not a string"},
      {false, R"({"answers":{"folder":{"choice":"a"}}})",
       "unexpected answer from Orrinbay: missing member `answers.folder.confidence`"},
      {false, "[1]", "unexpected answer from Orrinbay: the answer is not a JSON object"},
      {true, "{}", "unexpected answer from Orrinbay: missing member `answers`"},
      {true, R"({"answers":{"wanted":{}}})", "unexpected answer from Orrinbay: missing member `answers.wanted.noul`"},
      {true, R"({"answers":{"unwanted":{"noul":"0.9"}}})",
       "unexpected answer from Orrinbay: member `answers.unwanted.noul` is not a number"},
      {true, R"({"answers":{"wanted":5}})", "unexpected answer from Orrinbay: member `answers.wanted` is not an object"},
  };
  for (const auto& c : cases) {
    // error() is read without a check, so every body in the table must fail to decode.
    auto text = c.filter ? tuko::decode<FilterReply>(c.body).error().text() : tuko::decode<Reply>(c.body).error().text();
    EXPECT_EQ(text, c.text) << c.body;
  }
  // Truncated JSON is also Unexpected, and its text carries the parser's message, of which only
  // the start is pinned.
  auto broken = tuko::decode<Reply>("{\"answers\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<TukoError::Unexpected>(broken.error().value));
  EXPECT_TRUE(broken.error().text().starts_with("unexpected answer from Orrinbay: parse error at line 1"))
      << broken.error().text();
}

TEST(TukoReply, Verdict) {
  using filter::Filters;
  using tuko::NoulAnswer;
  const std::optional<NoulAnswer> none;
  // n wraps a value into an answer, and none stands for a question left unanswered.
  auto n = [](double v) { return std::optional<NoulAnswer>(NoulAnswer{v}); };
  struct Case {
    Filters filters;
    std::optional<NoulAnswer> wanted, unwanted;
    bool show;
  };
  // The cases show the rule. An asked wanted question hides below 0.5, and an asked unwanted
  // question hides at 0.5 or above. An empty answer, or an answer to a question the filters didn't
  // ask, changes nothing. For example, wanted 0.9 with unwanted 0.7 hides, because 0.7 ≥ 0.5.
  const Case cases[] = {
      {{std::nullopt, "u"}, none, n(0.5), false},  // exactly 0.5 is yes
      {{std::nullopt, "u"}, none, n(0.49), true},
      {{"w", std::nullopt}, n(0.5), none, true},
      {{"w", std::nullopt}, n(0.49), none, false},
      {{"w", "u"}, n(0.2), n(0.1), false},  // wanted no hides whatever unwanted says
      {{"w", "u"}, n(0.9), n(0.7), false},
      {{"w", "u"}, n(0.9), none, true},     // unanswered counts neither way
      {{"w", "u"}, none, none, true},
      {{std::nullopt, "u"}, n(0.1), none, true},  // an answer to a question not asked
      {{"w", std::nullopt}, n(0.9), n(0.9), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuko::verdict(c.filters, FilterReply{{c.wanted, c.unwanted}}), c.show)
        << c.filters.wanted.value_or("-") << "/" << c.filters.unwanted.value_or("-");
  }
}

TEST(TukoError, Texts) {
  EXPECT_EQ(TukoError{TukoError::Unreachable{"Couldn't connect to server"}}.text(),
            "could not reach Orrinbay: Couldn't connect to server");
  EXPECT_EQ(TukoError{TukoError::KeyRefused{}}.text(), "Orrinbay didn't accept this key");
  EXPECT_EQ(TukoError{TukoError::Status{503}}.text(), "Orrinbay answered 503 Service Unavailable");
  EXPECT_EQ(TukoError{TukoError::Status{500}}.text(), "Orrinbay answered 500 Internal Server Error");
  EXPECT_EQ(TukoError{TukoError::Status{302}}.text(), "Orrinbay answered 302 Found");
  // Known statuses get their reason phrase appended, but 799 has none, so only the number is
  // shown.
  EXPECT_EQ(TukoError{TukoError::Status{799}}.text(), "Orrinbay answered 799");
  EXPECT_EQ(TukoError{TukoError::Unexpected{"x"}}.text(), "unexpected answer from Orrinbay: x");
}

// The fixed address must be HTTPS with exactly two path segments under /v1/, so that a relative
// "models" resolves beside it.
TEST(TukoEndpoint, FixedHttpsAddressWithModelsSibling) {
  auto endpoint = url::Url::parse(tuko::ENDPOINT);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme(), "https");
  EXPECT_TRUE(endpoint->pathname().starts_with("/v1/"));
  EXPECT_EQ(endpoint->pathname().find('/', 4), std::string::npos);  // two segments
  // Resolving "models" replaces the last segment, giving the path the key check requests.
  EXPECT_EQ(url::Url::parse("models", &*endpoint)->pathname(), "/v1/models");
}

// gtest builds a fresh fixture for each test, so every test starts with its own library, pool and
// fake service.
class TukoClient : public AiLibrary {};

TEST_F(TukoClient, PickFolderPostsTheQuestionWithTheKey) {
  fake.on_ask([](const json&) { return FakeTuko::reply(FakeTuko::folder_answer("tech", 0.75)); });
  Tuko client = saved_client();
  auto doc = long_feed();
  auto folders = two_folders();
  auto answer = support::run(client.pick_folder(folders, doc, "https://site.example/feed.xml"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->choice, "tech");
  EXPECT_EQ(answer->confidence, 0.75);

  // The fake records each request it gets, and one pick_folder makes exactly one POST whose body
  // is the serialised question.
  auto asks = fake.asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].method, "POST");
  EXPECT_EQ(asks[0].body, kFolderQuestion);
  ASSERT_TRUE(asks[0].header("authorization"));
  EXPECT_EQ(*asks[0].header("authorization"), std::string("Bearer ") + tuko_test::kKey);
  ASSERT_TRUE(asks[0].header("content-type"));
  EXPECT_EQ(*asks[0].header("content-type"), "application/json");
  // header returns null when a header is absent, so this asserts that no user-agent is sent at
  // all.
  EXPECT_EQ(asks[0].header("user-agent"), nullptr);
}

TEST_F(TukoClient, JudgeAsksAndDecides) {
  fake.on_ask([](const json& q) {
    // Hides what mentions sport, whatever else is asked.
    bool sport = q["state"]["article"]["title"] == "Sport today";
    return FakeTuko::reply(FakeTuko::filter_answer(std::nullopt, sport ? 0.8 : 0.2));
  });
  Tuko client = saved_client();
  filter::Filters filters{std::nullopt, "Sport"};
  // "Sport today" gets unwanted 0.8, which is at least 0.5, so judge returns false (hide). "Chess"
  // gets 0.2 and is shown.
  auto hide = support::run(client.judge(filters, "Site", std::string("Sport today"), std::nullopt));
  auto show = support::run(client.judge(filters, "Site", std::string("Chess"), std::string("Moves")));
  ASSERT_TRUE(hide && show);
  EXPECT_FALSE(*hide);
  EXPECT_TRUE(*show);
  auto questions = fake.questions();
  ASSERT_EQ(questions.size(), 2u);
  // The second question carries the title and summary as given, with keys in sorted order.
  EXPECT_EQ(questions[1]["state"]["article"], (json{{"site", "Site"}, {"summary", "Moves"}, {"title", "Chess"}}));
}

TEST_F(TukoClient, FailuresOfTheAsk) {
  Tuko client = saved_client();
  filter::Filters filters{"w", std::nullopt};
  auto judge = [&] { return support::run(client.judge(filters, "S", std::nullopt, std::nullopt)); };

  // A 500 fails the ask but is not a refusal, so the client stays unrefused.
  fake.on_ask([](const json&) { return support::Reply::with_status(500); });
  auto status = judge();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Orrinbay answered 500 Internal Server Error");
  EXPECT_FALSE(client.refused());

  // Redirects are not followed: a 3xx is just another status.
  fake.server().on("/elsewhere", FakeTuko::reply(FakeTuko::filter_answer(0.9, std::nullopt)));
  fake.on_ask([](const json&) { return support::Reply::redirect(307, "/elsewhere"); });
  auto moved = judge();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), (TukoError{TukoError::Status{307}}));
  EXPECT_TRUE(fake.server().requests("/elsewhere").empty());

  // A well-formed but empty JSON object fails at decoding, not at transport.
  fake.on_ask([](const json&) { return FakeTuko::reply(json::object()); });
  auto empty = judge();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected answer from Orrinbay: missing member `answers`");

  // A body that isn't JSON is also Unexpected, whatever its content type claims.
  fake.on_ask([](const json&) { return support::Reply::ok("not json", "application/json"); });
  auto garbage = judge();
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(std::holds_alternative<TukoError::Unexpected>(garbage.error().value));

  // This client is built directly with a key, bypassing the settings. Its connection is expected
  // to fail as Unreachable, and that failure must leave the stored key unmarked.
  Tuko nowhere(pool, address("http://127.0.0.1:1/v1/agent"), "k", tuko::client(transfers), db);
  auto unreachable = support::run(nowhere.judge(filters, "S", std::nullopt, std::nullopt));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(std::holds_alternative<TukoError::Unreachable>(unreachable.error().value));
  EXPECT_TRUE(unreachable.error().text().starts_with("could not reach Orrinbay: ")) << unreachable.error().text();
  EXPECT_FALSE(key_refused());
}

// An answer too large to hold, declared or sent, is a failure to reach the service, for the
// asks and the key check alike; it never ends the process.
TEST_F(TukoClient, AnAnswerOverTheLimitIsUnreachable) {
  // The first reply declares a length far past any limit while sending a small body. The second
  // really sends 2 MiB of spaces. Each one is tried both as an ask and as a key check.
  const support::Reply answers[] = {
      FakeTuko::reply(FakeTuko::filter_answer(0.9, std::nullopt)).header("Content-Length", "18446744073709551615"),
      support::Reply::ok(std::string(2 * 1024 * 1024, ' '), "application/json"),
  };
  Tuko client = saved_client();
  for (const auto& answer : answers) {
    fake.on_ask([answer](const json&) { return answer; });
    fake.on_key_check(answer);
    auto asked = support::run(client.judge(filter::Filters{"w", std::nullopt}, "S", std::nullopt, std::nullopt));
    auto checked = support::run(Tuko::check_key(tuko::client(transfers), endpoint, "sk-try"));
    ASSERT_FALSE(asked);
    ASSERT_FALSE(checked);
    const TukoError* failures[] = {&asked.error(), &checked.error()};
    for (const TukoError* r : failures) {
      EXPECT_TRUE(std::holds_alternative<TukoError::Unreachable>(r->value)) << r->text();
      EXPECT_TRUE(r->text().starts_with("could not reach Orrinbay: ")) << r->text();
    }
  }
  // Neither oversized answer counts as a refusal.
  EXPECT_FALSE(client.refused());
}

TEST_F(TukoClient, OneRefusalAmongConcurrentAsksMarksTheSettingsOnce) {
  // The trigger is installed before any write, so the count covers every refusal mark from here
  // on.
  count_refusals();
  fake.on_ask([](const json&) {
    auto r = support::Reply::with_status(401);
    r.before_headers = std::chrono::milliseconds(300);  // so that all four are in flight at once
    return r;
  });
  Tuko client = saved_client();
  filter::Filters filters{std::nullopt, "u"};

  asio::io_context io;
  std::vector<std::future<bool>> refused;
  for (int i = 0; i < 4; ++i) {
    // Each coroutine owns its own copy of the client. The checks at the end expect the original to
    // report refused, so the copies must share that state.
    Tuko copy = client;
    // filters is captured by reference. It outlives io.run() below, which runs every coroutine to
    // completion.
    auto ask = [copy, &filters]() -> asio::awaitable<bool> {
      auto r = co_await copy.judge(filters, "S", std::nullopt, std::nullopt);
      co_return !r && r.error().is_key_refused();
    };
    // Each ask yields a future, and io.run() drives all four on this thread until they finish.
    refused.push_back(asio::co_spawn(io, ask, asio::use_future));
  }
  io.run();
  for (auto& f : refused) EXPECT_TRUE(f.get());

  // All four were in flight at once, so each one saw a 401, yet the trigger counted a single
  // marking.
  EXPECT_EQ(fake.peak_concurrency(), 4u);
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(key_refused());
  EXPECT_TRUE(client.refused());

  // Later asks of any copy send nothing; the settings give no client any more.
  Tuko later = client;
  auto again = support::run(later.judge(filters, "S", std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_key_refused());
  // There are still four asks: a refused copy returns KeyRefused without sending anything.
  EXPECT_EQ(fake.asks().size(), 4u);
  // The lookup itself succeeds, but it yields no client once the stored key is marked refused.
  auto made = support::run(Tuko::from_settings(pool, tuko::client(transfers), db, endpoint));
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
}

TEST_F(TukoClient, KeySavedMeanwhileIsNotMarkedRefused) {
  fake.on_ask([](const json&) { return support::Reply::with_status(403); });
  Tuko client = saved_client("sk-old");
  // The stored key changes after the client was made with sk-old. The 403 then marks only the
  // client refused and leaves the settings, which now hold sk-new, unmarked.
  must(db.set_api_key("sk-new"));
  auto r = support::run(client.judge(filter::Filters{"w", std::nullopt}, "S", std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_key_refused());
  EXPECT_TRUE(client.refused());
  EXPECT_FALSE(key_refused());
  EXPECT_EQ(must(db.ai_api_key()), std::optional<std::string>("sk-new"));
}

TEST_F(TukoClient, CheckKey) {
  struct Case {
    unsigned status;
    std::optional<TukoError> error;
  };
  // 200 and 204 pass, and 401 and 403 mean a refused key. Any other status, a redirect included,
  // is a plain Status error.
  const Case cases[] = {
      {200, std::nullopt},
      {204, std::nullopt},
      {401, TukoError{TukoError::KeyRefused{}}},
      {403, TukoError{TukoError::KeyRefused{}}},
      {503, TukoError{TukoError::Status{503}}},
      {301, TukoError{TukoError::Status{301}}},
  };
  for (const auto& c : cases) {
    fake.on_key_check(support::Reply::with_status(c.status));
    auto r = support::run(Tuko::check_key(tuko::client(transfers), endpoint, "sk-try"));
    // Both sides are compared as optionals, so a success matches an expected nullopt.
    EXPECT_EQ(r ? std::nullopt : std::optional<TukoError>(r.error()), c.error) << c.status;
  }
  // The key check is a bodyless GET to the models path beside the endpoint, and it never counts as
  // an ask.
  auto checks = fake.key_checks();
  ASSERT_EQ(checks.size(), std::size(cases));
  EXPECT_EQ(checks[0].method, "GET");
  EXPECT_EQ(checks[0].target, "/v1/models");
  EXPECT_EQ(checks[0].body, "");
  ASSERT_TRUE(checks[0].header("authorization"));
  EXPECT_EQ(*checks[0].header("authorization"), "Bearer sk-try");
  EXPECT_TRUE(fake.asks().empty());

  auto unreachable = support::run(Tuko::check_key(tuko::client(transfers), address("http://127.0.0.1:1/v1/agent"), "k"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(std::holds_alternative<TukoError::Unreachable>(unreachable.error().value));

  // A key with a line break never becomes a header.
  auto smuggled = support::run(Tuko::check_key(tuko::client(transfers), endpoint, "k\r\nx-evil: 1"));
  ASSERT_FALSE(smuggled);
  // It fails as Unreachable before anything is sent, which the unchanged key-check count confirms.
  EXPECT_TRUE(std::holds_alternative<TukoError::Unreachable>(smuggled.error().value));
  EXPECT_EQ(fake.key_checks().size(), std::size(cases));
}

TEST_F(TukoClient, ClientsFromTheSettings) {
  // The lookup itself must succeed; only the optional client may be empty.
  auto made = [&](bool for_filters) {
    auto r = support::run(for_filters ? Tuko::for_filters(pool, tuko::client(transfers), db, endpoint) : Tuko::from_settings(pool, tuko::client(transfers), db, endpoint));
    EXPECT_TRUE(r) << r.error();
    return r && r->has_value();
  };
  EXPECT_FALSE(made(false));  // no key
  must(db.set_api_key(tuko_test::kKey));
  EXPECT_FALSE(made(false));  // AI off
  must(db.set_ai_enabled(true));
  EXPECT_TRUE(made(false));
  EXPECT_TRUE(made(true));

  // While cloud sync is on, this device judges nothing; the folder question is still asked.
  store_test::exec(db, "UPDATE sync_state SET enabled = 1");
  EXPECT_FALSE(made(true));
  EXPECT_TRUE(made(false));

  // Once the sync_state row is gone, for_filters reports NotFound instead of returning no client.
  store_test::exec(db, "DELETE FROM sync_state");
  auto missing = support::run(Tuko::for_filters(pool, tuko::client(transfers), db, endpoint));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(db::DbError::Kind::NotFound));
}

TEST_F(TukoClient, WholeRequestTimeOut) {
  support::ScriptedServer server;
  auto slow = support::Reply::ok("late");
  slow.before_headers = std::chrono::milliseconds(1500);
  server.on("/v1/models", slow);
  auto http = tuko::client(transfers);
  // The whole-request timeout is set well below the 1500 ms the server waits before sending its
  // headers. The resulting text is pinned exactly.
  http.timeout = core::Duration{0, 200'000'000};
  auto r = support::run(Tuko::check_key(http, address(server.url("/v1/agent")), "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not reach Orrinbay: Timeout was reached");
}

}  // namespace

namespace {

TEST_F(TukoClient, BehindAProxyTheServicesOwnAnswerIsRead) {
  // The TLS origin fronts the fake service's port, and the proxy environment sends requests
  // through the proxy. The answers therefore reach the client only through a tunnel.
  support::TlsOrigin service(fake.server().port());
  support::ConnectProxy proxy;
  support::ProxyEnvironment env(proxy.url());
  auto http = tuko::client(transfers);
  // The client trusts the origin's own CA file, so TLS can succeed.
  http.ca_file = service.ca_file();
  const auto secure = address(service.url("/v1/agent"));

  // Behind the proxy, each status the service sends must be reported as that status. A 304, a
  // redirect and a 429 with Retry-After are each reported as they arrive.
  const std::pair<support::Reply, std::string> cases[] = {
      {support::Reply::with_status(404), "Orrinbay answered 404 Not Found"},
      {support::Reply::with_status(304), "Orrinbay answered 304 Not Modified"},
      {support::Reply::redirect(301, "/elsewhere"), "Orrinbay answered 301 Moved Permanently"},
      {support::Reply::with_status(429).header("Retry-After", "120"), "Orrinbay answered 429 Too Many Requests"},
      {support::Reply::with_status(401), "Orrinbay didn't accept this key"},
  };
  for (const auto& [reply, text] : cases) {
    fake.on_key_check(reply);
    auto r = support::run(Tuko::check_key(http, secure, "sk-try"));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
  fake.on_key_check(support::Reply::with_status(200));
  // A 200 through the tunnel is accepted.
  EXPECT_TRUE(support::run(Tuko::check_key(http, secure, "sk-try")));

  // An answer is read whole, and a refusal is recognised and marked.
  store_test::must(db.set_api_key(tuko_test::kKey));
  store_test::must(db.set_ai_enabled(true));
  // The client built from the settings uses the proxied transfer setup and the HTTPS endpoint, so
  // its asks travel the same path.
  auto made = support::run(Tuko::from_settings(pool, http, db, secure));
  ASSERT_TRUE(made && *made);
  fake.on_ask([](const json&) { return FakeTuko::reply(FakeTuko::folder_answer("tech", 0.75)); });
  auto doc = long_feed();
  auto folders = two_folders();
  auto answer = support::run((*made)->pick_folder(folders, doc, "https://site.example/feed.xml"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->choice, "tech");
  // The same client, now answered 403, yields KeyRefused and marks the stored key.
  fake.on_ask([](const json&) { return support::Reply::with_status(403); });
  auto refused = support::run((*made)->pick_folder(folders, doc, "https://site.example/feed.xml"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_key_refused());
  EXPECT_TRUE(key_refused());
  // At least one tunnel was opened, so the requests really went through the proxy.
  EXPECT_GE(proxy.tunnels(), 1u);
}

}  // namespace
