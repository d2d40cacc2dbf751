#pragma once
// What the benchmarks' libraries share: their size (500 feeds, 400 of them in 20 folders, 200
// articles each) and a way to stop at the first store failure.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "db/db.h"

namespace bench {

inline constexpr int kFolders = 20;
inline constexpr int kFeeds = 500;
inline constexpr int kPerFeed = 200;

template <class T>
T must(core::Result<T, db::DbError> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

}  // namespace bench
