// The fake AI service that later suites script: checked here once with a plain client.
#include "support/fake_tuko.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// The status and body of a single exchange; status stays 0 when nothing answered.
struct Answer {
  long status = 0;
  std::string body;
};

// CUSTOMREQUEST sets the method, and a body is attached only when it is non-empty, so a GET sends
// none.
Answer send(const std::string& url, const char* method, const std::string& body = "") {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), &curl_easy_cleanup);
  Answer a;
  curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer sk-test");
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, body.c_str());
  // Appends each received chunk to the string passed through WRITEDATA.
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &a.body);
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot return from a function that
  // returns a value.
  EXPECT_EQ(curl_easy_perform(e.get()), CURLE_OK);
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  return a;
}

TEST(FakeTuko, AnswersAsScriptedAndRecordsTheQuestions) {
  support::FakeTuko tuko;
  EXPECT_TRUE(tuko.endpoint().ends_with("/v1/agent"));
  EXPECT_TRUE(tuko.models_endpoint().ends_with("/v1/models"));

  // A folder question gets its answer at once; any other question gets a filter answer held 500 ms
  // before the headers are sent, so that concurrent requests overlap.
  tuko.on_ask([](const nlohmann::json& q) {
    if (q.at("questions").contains("folder"))
      return support::FakeTuko::reply(support::FakeTuko::folder_answer("news", 0.75));
    support::Reply r = support::FakeTuko::reply(support::FakeTuko::filter_answer(0.2, std::nullopt));
    r.before_headers = std::chrono::milliseconds(500);
    return r;
  });
  auto folder = send(tuko.endpoint(), "POST", R"({"model":"tuko-latest","questions":{"folder":{}}})");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(nlohmann::json::parse(folder.body), support::FakeTuko::folder_answer("news", 0.75));

  // Two filter questions at once, both held by the scripted pause.
  std::thread other([&] { send(tuko.endpoint(), "POST", R"({"questions":{"wanted":{}}})"); });
  auto filter = send(tuko.endpoint(), "POST", R"({"questions":{"wanted":{}}})");
  other.join();
  EXPECT_EQ(nlohmann::json::parse(filter.body), (nlohmann::json{{"answers", {{"wanted", {{"noul", 0.2}}}}}}));
  EXPECT_EQ(tuko.peak_concurrency(), 2u);

  // The folder question and the two filter questions make three; the malformed request below comes
  // after this count.
  ASSERT_EQ(tuko.questions().size(), 3u);
  EXPECT_EQ(tuko.questions()[0].at("model"), "tuko-latest");
  // The header was sent in lowercase but is found under its capitalised name, so the lookup
  // ignores case.
  EXPECT_EQ(*tuko.asks()[0].header("Authorization"), "Bearer sk-test");

  EXPECT_EQ(send(tuko.endpoint(), "POST", "not json").status, 400);

  // The models endpoint is scripted to refuse the key, and the check is recorded.
  tuko.on_key_check(support::Reply::with_status(401));
  EXPECT_EQ(send(tuko.models_endpoint(), "GET").status, 401);
  EXPECT_EQ(tuko.key_checks().size(), 1u);
}

}  // namespace
