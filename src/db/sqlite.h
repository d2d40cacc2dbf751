#pragma once
// A thin RAII layer over the SQLite C API: a connection, prepared statements with typed binds
// and column reads, and transactions. Errors come back as SqlError; DbError's constructor
// classifies them (so `return core::unexpected(st.error());` works in a function returning
// core::Result<T, DbError>).
#include <concepts>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "db/error.h"
#include "model.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class Connection;

namespace detail {
template <class T>
inline constexpr bool is_id = false;
template <class Tag>
inline constexpr bool is_id<model::Id<Tag>> = true;
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds take 1-based parameter indexes. A failed bind is remembered and reported by the next
  // step(), so binds can be chained.
  Statement& bind_null(int i);
  Statement& bind_int64(int i, std::int64_t v);
  Statement& bind_text(int i, std::string_view v);
  Statement& bind_blob(int i, std::span<const std::uint8_t> v);

  Statement& bind(int i, std::nullptr_t) { return bind_null(i); }
  template <std::integral I>
  Statement& bind(int i, I v) {
    if constexpr (std::is_same_v<I, bool>) {
      return bind_int64(i, v ? 1 : 0);
    } else if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (v > static_cast<I>(INT64_MAX)) return fail_bind(i);
      return bind_int64(i, static_cast<std::int64_t>(v));
    } else {
      return bind_int64(i, static_cast<std::int64_t>(v));
    }
  }
  Statement& bind(int i, std::string_view v) { return bind_text(i, v); }
  Statement& bind(int i, const std::string& v) { return bind_text(i, v); }
  Statement& bind(int i, const char* v) { return bind_text(i, v); }
  Statement& bind(int i, const std::vector<std::uint8_t>& v) { return bind_blob(i, v); }
  template <class Tag>
  Statement& bind(int i, model::Id<Tag> id) { return bind_int64(i, id.value); }
  template <class T>
  Statement& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind_null(i);
  }
  // Binds the arguments to parameters 1, 2, 3, ...
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Runs the statement one step: true when a row is ready to read, false when done.
  core::Result<bool, SqlError> step();
  // One step that must give a row; none is SqlError::row_not_found (NotFound as a DbError).
  core::Result<void, SqlError> expect_row();
  // Runs to completion, discarding rows; gives the number of rows changed.
  core::Result<std::int64_t, SqlError> execute();
  // Ready to run again with the same bindings.
  void reset();

  // Column reads (0-based) of the current row, with SQLite's own type conversions; NULL reads
  // as 0, false or empty unless the optional form is used.
  int column_count() const;
  bool column_is_null(int i) const;
  std::int64_t column_int64(int i) const;
  bool column_bool(int i) const { return column_int64(i) != 0; }
  std::string column_text(int i) const;
  std::vector<std::uint8_t> column_blob(int i) const;
  std::optional<std::int64_t> column_opt_int64(int i) const;
  std::optional<std::string> column_opt_text(int i) const;
  std::optional<std::vector<std::uint8_t>> column_opt_blob(int i) const;

  // Typed read: std::int64_t, bool, std::string, std::vector<std::uint8_t>, a model::Id, or a
  // std::optional of one of them.
  template <class T>
  T column(int i) const;

 private:
  friend class Connection;
  // `home`, when given, is the connection's place for an idle statement of this SQL text: the
  // statement goes back there when done, unless another one took the place meanwhile.
  Statement(sqlite3* db, sqlite3_stmt* st, sqlite3_stmt** home = nullptr) : db_(db), st_(st), home_(home) {}
  Statement& check_bind(int rc);
  Statement& fail_bind(int i);
  // Finalizes the statement, or resets it and gives it back to its place.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  sqlite3_stmt** home_ = nullptr;
  std::optional<SqlError> bind_error_;
};

class Connection {
 public:
  // Opens (creating when missing) the file with extended result codes on. The library's own
  // settings (WAL, foreign keys, busy time-out) are applied by Db::open.
  static core::Result<Connection, SqlError> open(const std::string& path);
  // Opens an existing file only to read it. `immutable` tells SQLite that nobody writes the
  // file, so it reads without the shared-memory file that it could not create beside it.
  static core::Result<Connection, SqlError> open_read_only(const std::string& path, bool immutable);

  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  core::Result<Statement, SqlError> prepare(std::string_view sql);
  // The same, for a statement of fixed text run often: it is kept on the connection once
  // done (reset, its bindings cleared) and handed out again rather than compiled anew. A
  // second user while one holds it gets a statement of its own.
  core::Result<Statement, SqlError> prepare_kept(std::string_view sql);
  // Runs one or more statements without parameters.
  core::Result<void, SqlError> exec(const std::string& sql);

  std::int64_t changes() const;
  // Rows changed by this connection since it opened, rolled back ones included.
  std::int64_t total_changes() const;
  // How long a statement waits for another connection's lock before it fails as busy.
  void set_busy_timeout(std::chrono::milliseconds wait);
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // The error of the last failed call on this connection.
  SqlError last_error() const;
  sqlite3* handle() const { return db_; }
  // SQLite opened the file read-only, as it does when the file can't be written.
  bool read_only() const;

 private:
  class Kept;
  explicit Connection(sqlite3* db);
  static core::Result<Connection, SqlError> open_with(const std::string& name, int flags);
  // Finalizes the kept statements and closes the connection.
  void close();
  sqlite3* db_ = nullptr;
  // On the heap, so that a statement's place stays put when the connection is moved.
  std::unique_ptr<Kept> kept_;
};

// A transaction, rolled back on destruction unless committed. One that writes begins
// IMMEDIATE, so that a second process waits out the busy time-out instead of failing at its
// first write.
class Transaction {
 public:
  static core::Result<Transaction, SqlError> begin(Connection& conn);
  // A read transaction (plain BEGIN): several statements see one snapshot, and no write lock
  // is taken.
  static core::Result<Transaction, SqlError> read(Connection& conn);

  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& conn() { return *conn_; }
  core::Result<void, SqlError> commit();
  void rollback();

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
  bool open_ = true;
};

template <class T>
T Statement::column(int i) const {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_int64(i);
  } else if constexpr (std::is_same_v<T, bool>) {
    return column_bool(i);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(i);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return column_blob(i);
  } else if constexpr (detail::is_id<T>) {
    return T{column_int64(i)};
  } else {
    using V = typename T::value_type;  // std::optional<V>
    if (column_is_null(i)) return std::nullopt;
    return column<V>(i);
  }
}

}  // namespace db
