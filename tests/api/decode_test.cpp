// Request decoding: every refusal with its status and fixed text, over real sockets, and the
// JSON reader's paths and places.
#include "api/decode.h"
#include "api/router.h"
#include "api/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
using namespace api_test;

namespace body {

// Bodies decoded by the routes and the reader tests; a member of optional type may be absent or
// null, and any other member must be present.
struct Name {
  std::string name;
};
struct Position {
  std::optional<std::string> folder;
  // Required: a body without index is refused as a missing field, and only a non-negative integer
  // up to the u64 maximum is accepted.
  std::uint64_t index = 0;
};
struct ListQuery {
  std::optional<std::string> feed;
  std::optional<bool> starred;
  std::optional<std::string> cursor;
  // Read from the query string as unsigned digits; -1, letters, an empty value or anything past
  // 4294967295 is refused.
  std::optional<std::uint32_t> limit;
};
struct Entry {
  std::string title;
  std::optional<bool> read;
};
struct Batch {
  std::string label;
  std::vector<Entry> entries;
  // Decoded as u8, so 256 is refused as an invalid value.
  std::optional<std::uint8_t> level;
};

}  // namespace body

// Each Shape gives the type name used in messages, as in "expected struct Name", and the members
// in order; a body may also be an array that takes the members by position, and its length must
// equal the member count.
template <>
struct api::Shape<body::Name> {
  static constexpr std::string_view name = "Name";
  static constexpr auto members = std::tuple{api::member("name", &body::Name::name)};
};
template <>
struct api::Shape<body::Position> {
  static constexpr std::string_view name = "Position";
  static constexpr auto members = std::tuple{api::member("folder", &body::Position::folder),
                                             api::member("index", &body::Position::index)};
};
template <>
struct api::Shape<body::ListQuery> {
  static constexpr std::string_view name = "ListQuery";
  static constexpr auto members = std::tuple{
      api::member("feed", &body::ListQuery::feed), api::member("starred", &body::ListQuery::starred),
      api::member("cursor", &body::ListQuery::cursor), api::member("limit", &body::ListQuery::limit)};
};
template <>
struct api::Shape<body::Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto members = std::tuple{api::member("title", &body::Entry::title),
                                             api::member("read", &body::Entry::read)};
};
template <>
struct api::Shape<body::Batch> {
  static constexpr std::string_view name = "Batch";
  static constexpr auto members = std::tuple{api::member("label", &body::Batch::label),
                                             api::member("entries", &body::Batch::entries),
                                             api::member("level", &body::Batch::level)};
};

namespace {

// The answer body is nlohmann's default dump, whose objects keep their keys sorted, so the
// expected bodies in these tests list members in byte order whatever order they are built in.
server::Response json_answer(const nlohmann::json& j) {
  server::Response r;
  r.headers.add("content-type", "application/json");
  r.body = j.dump();
  return r;
}

// An empty optional becomes JSON null, so an echoed answer shows absent and null inputs alike.
nlohmann::json opt(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Echoes the decoded name with status 201, so a test can see exactly what the decoder read; a
// refusal is returned as the response it already carries.
server::Response create_folder(const api::Call& call) {
  auto b = api::json_body<body::Name>(call.request);
  if (!b) return std::move(b).error();
  auto r = json_answer({{"name", b->name}});
  r.status = 201;
  return r;
}

server::Response move_feed(const api::Call& call) {
  auto b = api::json_body<body::Position>(call.request);
  if (!b) return std::move(b).error();
  // The slug comes from the route's {slug} segment, not from the body.
  return json_answer({{"slug", call.params["slug"]}, {"folder", opt(b->folder)}, {"index", b->index}});
}

// Echoes all four query members, with null for those not given.
server::Response list_items(const api::Call& call) {
  auto q = api::query_string<body::ListQuery>(call.query());
  if (!q) return std::move(q).error();
  return json_answer({{"feed", opt(q->feed)}, {"starred", opt(q->starred)},
                      {"cursor", opt(q->cursor)}, {"limit", opt(q->limit)}});
}

// Reports the byte count of a text body, so the tests can see that any content type is taken and
// only UTF-8 validity is checked.
server::Response import_opml(const api::Call& call) {
  auto t = api::text_body(call.request);
  if (!t) return std::move(t).error();
  return server::plain_text(200, "got " + std::to_string(t->size()) + " bytes");
}

std::shared_ptr<api::Router> decoding_router() {
  // Unmatched paths fall to this 404 handler.
  auto r = std::make_shared<api::Router>([](api::Call) -> asio::awaitable<server::Response> {
    co_return server::plain_text(404, "fallback");
  });
  r->add("POST", "/api/folders", [](api::Call c) -> asio::awaitable<server::Response> {
    co_return create_folder(c);
  });
  r->add("PUT", "/api/feeds/{slug}/position", [](api::Call c) -> asio::awaitable<server::Response> {
    co_return move_feed(c);
  });
  r->add("GET", "/api/items", [](api::Call c) -> asio::awaitable<server::Response> {
    co_return list_items(c);
  });
  r->add("POST", "/api/opml", [](api::Call c) -> asio::awaitable<server::Response> {
    co_return import_opml(c);
  });
  return r;
}

struct DecodeTest : ::testing::Test {
  // Each test gets its own server, built from the decoding routes.
  TestServer srv{decoding_router()};

  // Every call posts to the folder route with one Content-Type header; h2 sends over HTTP/2
  // instead of HTTP/1.1.
  Reply post_json(const std::string& body, const std::string& type = "application/json",
                  bool h2 = false) {
    return fetch(srv.port(), {.method = "POST",
                              .path = "/api/folders",
                              .headers = {"Content-Type: " + type},
                              .body = body,
                              .http2 = h2});
  }
};

constexpr const char* kPlain = "text/plain; charset=utf-8";

TEST_F(DecodeTest, MediaTypeMustBeJson) {
  struct Case {
    std::string type;
    long status;
  };
  // Accepted: application/json in any letter case, with parameters, and with a +json suffix;
  // text/json and a longer subtype are not. A 415 answer is fixed plain text.
  for (const Case& c : {Case{"application/json", 201}, Case{"application/json; charset=utf-8", 201},
                        Case{"Application/JSON", 201}, Case{"application/merge-patch+json", 201},
                        Case{"text/plain", 415}, Case{"application/jsonx", 415},
                        Case{"text/json", 415}, Case{"application/x-www-form-urlencoded", 415}}) {
    SCOPED_TRACE(c.type);
    auto r = post_json(R"({"name":"Reading"})", c.type);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(r.header("content-type"), kPlain);
    } else {
      EXPECT_EQ(r.body, R"({"name":"Reading"})");
    }
  }
  // A body without any Content-Type is refused as well.
  auto none = fetch(srv.port(), {.method = "POST", .path = "/api/folders", .body = "{}"});
  EXPECT_EQ(none.status, 415);
}

TEST_F(DecodeTest, BodyLimitIsTwoMebibytes) {
  // {"name":"xxx…"} padded to exactly the limit.
  const std::string frame = R"({"name":""})";
  // The frame {"name":""} is 11 bytes, so kBodyLimit - 11 x's make the body exactly the limit; one
  // trailing space then makes it one byte over.
  const std::string exact = R"({"name":")" + std::string(server::kBodyLimit - frame.size(), 'x') + R"("})";
  ASSERT_EQ(exact.size(), server::kBodyLimit);
  // The limit holds the same way over both protocols: the exact size is accepted with 201, and one
  // byte more answers 413.
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto ok = post_json(exact, "application/json", h2);
    EXPECT_EQ(ok.status, 201);
    auto big = post_json(exact + " ", "application/json", h2);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(big.header("content-type"), kPlain);
  }
  // The media type is checked before the size.
  auto wrong_type = post_json(exact + " ", "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
}

// The chunked body gives no length up front: three chunks of hex 100000, which is 1048576 bytes
// each, add up to 3 MiB, more than the limit, and the server answers 413 and then closes the
// connection.
TEST_F(DecodeTest, ChunkedBodyOverTheLimitIsRefused) {
  RawClient c(srv.port());
  const std::string chunk(1024 * 1024, ' ');
  std::string req = "POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  c.send(req);
  for (int i = 0; i < 3; ++i) c.send("100000\r\n" + chunk + "\r\n");
  c.send("0\r\n\r\n");
  // The 413 is awaited by its text for up to 5 s; on failure the first 200 bytes received are
  // shown.
  ASSERT_TRUE(c.read_until("length limit exceeded", 5s)) << c.received().substr(0, 200);
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 413"));
  EXPECT_TRUE(c.read_to_close(3s));
}

// A body that is not JSON at all gets 400 with the parse prefix; well-formed JSON of the wrong
// shape gets 422 with the deserialize prefix, a path before the failing member, and the line and
// column.
TEST_F(DecodeTest, JsonRefusalsCarryTheirStatusAndText) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    long status;
    std::string text;  // expected prefix of the answer
  };
  // Places point at the last character read: for the repeated name, column 18 is the closing quote
  // of the second key.
  for (const Case& c : {
           Case{R"({"name":)", 400, parse},
           Case{R"({"name":"a"} x)", 400, parse},
           Case{"", 400, parse},
           Case{R"({"name":"a)", 400, parse},
           Case{"{}", 422, shape + "missing field `name` at line 1 column 2"},
           Case{R"({"name":"a","name":"b"})", 422, shape + "duplicate field `name` at line 1 column 18"},
           Case{R"({"name":5})", 422, shape + "name: invalid type: integer `5`, expected a string at line 1 column 9"},
           Case{R"({"name":null})", 422, shape + "name: invalid type: null, expected a string"},
           Case{R"("Reading")", 422, shape + "invalid type: string \"Reading\", expected struct Name at line 1 column 9"},
           Case{"[]", 422, shape + "invalid length 0, expected struct Name with 1 element at line 1 column 2"},
           Case{"[1]", 422, shape + "[0]: invalid type: integer `1`, expected a string"},
       }) {
    SCOPED_TRACE(c.body);
    auto r = post_json(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    EXPECT_EQ(r.header("content-type"), kPlain);
  }
}

// An array in member order, unknown members of any type, and whitespace around the value are all
// accepted, and each decodes to the same name.
TEST_F(DecodeTest, AcceptedBodyForms) {
  for (const std::string body : {R"({"name":"Reading"})", R"(["Reading"])",
                                 R"({"other":[1,{"x":2}],"name":"Reading","more":null})",
                                 " \n{\"name\" : \"Reading\"}\n "}) {
    SCOPED_TRACE(body);
    auto r = post_json(body);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"name":"Reading"})");
  }
}

TEST_F(DecodeTest, UnsignedIndexAcceptsOnlyPlainIntegers) {
  // A PUT to a route with a slug, so the answer echoes slug, folder and index.
  auto put = [&](const std::string& body) {
    return fetch(srv.port(), {.method = "PUT",
                              .path = "/api/feeds/news/position",
                              .headers = {"Content-Type: application/json"},
                              .body = body});
  };
  auto ok = put(R"({"index":3})");
  EXPECT_EQ(ok.body, R"({"folder":null,"index":3,"slug":"news"})");
  EXPECT_EQ(put(R"({"folder":null,"index":0})").body, R"({"folder":null,"index":0,"slug":"news"})");
  // 18446744073709551615 is 2^64 - 1, the largest u64, and it is taken in full; the array form
  // fills folder, then index.
  EXPECT_EQ(put(R"(["tech",18446744073709551615])").body,
            R"({"folder":"tech","index":18446744073709551615,"slug":"news"})");
  EXPECT_EQ(put(R"([null,1])").status, 200);
  // Only a plain integer token counts as a u64: a string, 1.0 and 1e3 are refused as the wrong
  // type and -1 as an invalid value; arrays must have exactly two elements.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"index":"3"})", "index: invalid type: string \"3\", expected u64 at line 1 column 12"},
           {R"({"index":1.0})", "index: invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
           {R"({"index":1e3})", "index: invalid type: floating point `1e3`, expected u64"},
           {R"({"index":-1})", "index: invalid value: integer `-1`, expected u64 at line 1 column 11"},
           {R"({"folder":3,"index":1})", "folder: invalid type: integer `3`, expected a string"},
           {R"({"folder":"a"})", "missing field `index` at line 1 column 14"},
           {"[null]", "invalid length 1, expected struct Position with 2 elements"},
           {R"(["a",1,2])", "invalid length 3, expected struct Position with 2 elements"},
       }) {
    SCOPED_TRACE(body);
    auto r = put(body);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: " + message))
        << r.body;
  }
}

TEST_F(DecodeTest, QueryStringRefusalsAndDecoding) {
  auto get = [&](const std::string& q) { return fetch(srv.port(), {.path = "/api/items" + q}); };
  // With no query, every member is null.
  EXPECT_EQ(get("").body, R"({"cursor":null,"feed":null,"limit":null,"starred":null})");
  // '+' and %20 both decode to a space, unknown names and the empty pair between && are skipped,
  // and an empty value gives an empty string, not null.
  EXPECT_EQ(get("?feed=a+b%20c&starred=true&limit=0&unknown=1&&cursor=").body,
            R"({"cursor":"","feed":"a b c","limit":0,"starred":true})");
  EXPECT_EQ(get("?limit=4294967295").body,
            R"({"cursor":null,"feed":null,"limit":4294967295,"starred":null})");
  // A percent-escape that is not UTF-8 is replaced by the three bytes of U+FFFD rather than
  // refused.
  EXPECT_EQ(get("?feed=%FF").body,
            "{\"cursor\":null,\"feed\":\"\xEF\xBF\xBD\",\"limit\":null,\"starred\":null}");
  const std::string prefix = "Failed to deserialize query string: ";
  // Each failure is a 400 with a fixed prefix and the member name: -1 fails as a digit because
  // limit is unsigned, 4294967296 is 2^32, one past the u32 maximum, and a repeated name is
  // refused.
  for (const auto& [q, text] : std::vector<std::pair<std::string, std::string>>{
           {"?limit=abc", "limit: invalid digit found in string"},
           {"?limit=-1", "limit: invalid digit found in string"},
           {"?limit=", "limit: cannot parse integer from empty string"},
           {"?limit=4294967296", "limit: number too large to fit in target type"},
           {"?starred=yes", "starred: provided string was not `true` or `false`"},
           {"?limit=5&limit=6", "limit: duplicate parameter"},
       }) {
    SCOPED_TRACE(q);
    auto r = get(q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, prefix + text);
    EXPECT_EQ(r.header("content-type"), kPlain);
  }
}

TEST_F(DecodeTest, TextBodyTakesAnyTypeButOnlyUtf8) {
  auto post = [&](const std::string& body, std::vector<std::string> headers) {
    return fetch(srv.port(), {.method = "POST", .path = "/api/opml", .headers = headers, .body = body});
  };
  EXPECT_EQ(post("<opml/>", {}).body, "got 7 bytes");
  EXPECT_EQ(post("<opml/>", {"Content-Type: text/x-opml"}).body, "got 7 bytes");
  // Any content type is read as text; two bytes of this body form one UTF-8 character, so the
  // count is 5.
  EXPECT_EQ(post("caf\xC3\xA9", {"Content-Type: application/json"}).body, "got 5 bytes");
  struct Case {
    std::string body, text;
  };
  // The message gives the byte index where the bad sequence starts and how many bytes were taken
  // as invalid; a sequence cut off by the end of the body is reported as incomplete instead.
  for (const Case& c : {Case{"abc\xFF", "invalid UTF-8 sequence of 1 bytes from index 3"},
                        Case{"a\xE2\x82x", "invalid UTF-8 sequence of 2 bytes from index 1"},
                        Case{"ab\xE2\x82", "incomplete UTF-8 byte sequence from index 2"},
                        Case{"\xC0\xAF", "invalid UTF-8 sequence of 1 bytes from index 0"},
                        Case{"\xED\xA0\x80", "invalid UTF-8 sequence of 1 bytes from index 0"}}) {
    auto r = post(c.body, {"Content-Type: text/xml"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Request body didn't contain valid UTF-8: " + c.text);
  }
  // One byte over the limit is refused with the same 413 text as a JSON body.
  auto big = post(std::string(server::kBodyLimit + 1, 'a'), {});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
}

// The reader on its own: paths through nested values and places on later lines.
TEST(JsonReader, PathsNameTheFailingValue) {
  // Paths join member names with dots and indexes in brackets, for object and array forms alike;
  // an error on the top-level value has an empty path, and the message carries the place
  // separately from the path.
  struct Case {
    std::string text, path, message;
  };
  for (const Case& c : {
           Case{R"({"label":"x","entries":[{"title":"a"},{"title":2}]})", "entries[1].title",
                "invalid type: integer `2`, expected a string at line 1 column 48"},
           Case{R"({"label":"x","entries":[{"title":"a"},{}]})", "entries[1]",
                "missing field `title` at line 1 column 40"},
           Case{R"({"label":"x","entries":[["t",true],["u","no"]]})", "entries[1][1]",
                "invalid type: string \"no\", expected a boolean at line 1 column 44"},
           Case{"{\n  \"label\": \"x\",\n  \"entries\": {}\n}", "entries",
                "invalid type: map, expected a sequence at line 3 column 15"},
           Case{R"({"label":"x","entries":[],"level":256})", "level",
                "invalid value: integer `256`, expected u8 at line 1 column 37"},
           Case{R"(["x",[],1,"extra"])", "",
                "invalid length 4, expected struct Batch with 3 elements at line 1 column 18"},
           Case{R"(["x",[{"title":"t","title":"u"}],null])", "[1][0]",
                "duplicate field `title` at line 1 column 26"},
       }) {
    SCOPED_TRACE(c.text);
    // Parsing must succeed on its own, so each failure here comes from decode.
    auto doc = api::json::Document::parse(c.text);
    ASSERT_TRUE(doc) << doc.error();
    auto v = api::json::decode<body::Batch>(*doc);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().path, c.path);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(JsonReader, DecodesNestedValues) {
  // Object and array forms mix within one list, and null fills optional members as absent.
  auto doc = api::json::Document::parse(
      R"({"entries":[{"title":"a","read":true},["b",null]],"label":"L","level":null})");
  ASSERT_TRUE(doc);
  auto v = api::json::decode<body::Batch>(*doc);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->label, "L");
  ASSERT_EQ(v->entries.size(), 2u);
  EXPECT_EQ(v->entries[0].title, "a");
  EXPECT_EQ(v->entries[0].read, true);
  EXPECT_EQ(v->entries[1].title, "b");
  EXPECT_FALSE(v->entries[1].read);
  EXPECT_FALSE(v->level);
}

TEST(JsonReader, SyntaxErrorsGiveThePlace) {
  // Lines and columns count from 1: the cut text ends on its second line at column 10, its last
  // character.
  auto cut = api::json::Document::parse("{\n  \"name\": ");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().ends_with(" at line 2 column 10")) << cut.error();
  // Only whitespace may follow the value, so the second object is refused at column 4.
  auto trailing = api::json::Document::parse("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().ends_with(" at line 1 column 4")) << trailing.error();
  auto bad_utf8 = api::json::Document::parse("\"\xFF\"");
  EXPECT_FALSE(bad_utf8);
  // Deep nesting is refused before it can exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto d = api::json::Document::parse(deep);
  ASSERT_FALSE(d);
  // 128 levels parse; the 129th opening bracket, at column 129, is refused.
  EXPECT_EQ(d.error(), "recursion limit exceeded at line 1 column 129");
  auto fine = api::json::Document::parse(std::string(128, '[') + std::string(128, ']'));
  EXPECT_TRUE(fine);
}

}  // namespace
