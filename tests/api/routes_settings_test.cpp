// The settings and filter routes over real sockets.
#include "api/routes_fixture.h"

using namespace api_test;

namespace {

using SettingsTest = RoutesTest;

TEST_F(SettingsTest, ShowRemoveAndSwitch) {
  auto r = call("GET", "/api/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ai_enabled":false,"api_key":null})");
  r = call("PUT", "/api/settings/ai", R"({"enabled":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"add a Orrinbay API key before turning on AI features"})");
  EXPECT_EQ(call("PUT", "/api/settings/ai", R"({"enabled":false})").status, 204);
  EXPECT_EQ(call("DELETE", "/api/settings/api-key").status, 204);  // nothing saved: still 204

  must(db.set_api_key("sk-abcdef"));
  exec("UPDATE settings SET orrinbay_api_key_refused = 1");
  EXPECT_EQ(call("PUT", "/api/settings/ai", R"({"enabled":true})").status, 204);
  r = call("GET", "/api/settings");
  EXPECT_EQ(r.body, R"({"ai_enabled":true,"api_key":{"hint":"cdef","refused":true}})");
  EXPECT_EQ(call("DELETE", "/api/settings/api-key").status, 204);
  EXPECT_EQ(call("GET", "/api/settings").body, R"({"ai_enabled":false,"api_key":null})");
  EXPECT_EQ(call("PUT", "/api/settings/ai", "{}").status, 422);
  EXPECT_EQ(call("PUT", "/api/settings/ai", R"({"enabled":"yes"})").status, 422);
}

TEST_F(SettingsTest, MissingSettingsRowIsNotFound) {
  exec("DELETE FROM settings");
  auto r = call("GET", "/api/settings");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
}

TEST_F(SettingsTest, FiltersAsStored) {
  add_feed("Alpha");
  EXPECT_EQ(call("GET", "/api/feeds/alpha/filters").body, R"({"wanted":null,"unwanted":null})");
  exec("UPDATE feeds SET filter_wanted = ' rust ', filter_unwanted = 'ads'");
  auto r = call("GET", "/api/feeds/alpha/filters");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"wanted":" rust ","unwanted":"ads"})");
  EXPECT_EQ(call("GET", "/api/feeds/nothing/filters").status, 404);
}

}  // namespace
