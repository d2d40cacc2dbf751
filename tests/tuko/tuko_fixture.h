#pragma once
// A library whose settings can hold an AI key, a blocking pool, and the fake AI service.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "store/library.h"
#include "support/fake_tuko.h"
#include "support/run.h"
#include "tuko.h"

namespace tuko_test {

inline constexpr const char* kKey = "sk-test-key";

class AiLibrary : public store_test::Library {
 public:
  // Enough threads that the pool never limits how many questions are in flight.
  boost::asio::thread_pool pool{8};
  transfer::Transfers transfers{pool.get_executor()};
  support::FakeTuko fake;
  url::Url endpoint = store_test::address(fake.endpoint());

  ~AiLibrary() override { pool.join(); }

  // Saves `key`, turns AI on, and makes the client from the settings.
  tuko::Tuko saved_client(const std::string& key = kKey) {
    store_test::must(db.set_api_key(key));
    store_test::must(db.set_ai_enabled(true));
    auto made = support::run(tuko::Tuko::from_settings(pool, tuko::client(transfers), db, endpoint));
    if (!made || !*made) throw std::runtime_error("no client from the settings");
    return std::move(**made);
  }

  // Counts the writes that mark the key refused, so a test sees how often it was marked.
  void count_refusals() {
    store_test::exec(db,
                     "CREATE TABLE refusals (n INTEGER);"
                     "CREATE TRIGGER count_refusals AFTER UPDATE OF orrinbay_api_key_refused ON settings "
                     "WHEN NEW.orrinbay_api_key_refused = 1 BEGIN INSERT INTO refusals VALUES (1); END;");
  }
  std::int64_t refusals() { return store_test::scalar(db, "SELECT count(*) FROM refusals"); }

  bool key_refused() {
    auto s = store_test::must(db.settings());
    return s.api_key && s.api_key->refused;
  }
};

}  // namespace tuko_test
