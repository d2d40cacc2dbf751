#pragma once
// The store's error and the SQL layer's error that it is classified from.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "secrets.h"

namespace db {

// An error of the SQL layer: one returned by SQLite, a query that found no row where it needed
// one, a value that does not decode, or the pool's time-out.
class SqlError {
 public:
  enum class Kind { Database, RowNotFound, Decode, PoolTimedOut, CannotWrite, Busy, Other };

  // "error returned from database: (code: {}) {}" with the extended result code.
  static SqlError database(int extended_code, std::string_view sqlite_message);
  static SqlError row_not_found();
  static SqlError decode(std::string_view what);
  static SqlError pool_timed_out();
  // "the library {} can't be written: {}" with the path and the reason.
  static SqlError cannot_write(std::string_view path, std::string_view reason);
  // "the library {} is busy: another program is writing it"; code() stays SQLite's.
  static SqlError busy(std::string_view path, int extended_code);
  static SqlError other(std::string text);

  SqlError() = default;

  Kind kind() const { return kind_; }
  // SQLite's extended result code; 0 unless kind() is Database.
  int code() const { return code_; }
  const std::string& message() const { return text_; }
  // SQLite's answer that another connection holds the lock, or the pool's time-out.
  bool is_busy() const;
  // SQLite refused to write because the file or its folder can't be written.
  bool is_read_only() const;

 private:
  SqlError(Kind k, int code, std::string text) : kind_(k), code_(code), text_(std::move(text)) {}
  Kind kind_ = Kind::Other;
  int code_ = 0;
  std::string text_;
};

// A refusal or failure of the migration runner; message() is the runner's text.
class MigrateError {
 public:
  // "migration {} is partially applied; fix and remove row from `schema_migrations` table"
  static MigrateError partially_applied(std::int64_t version);
  // "migration {} was previously applied but is missing in the resolved migrations"
  static MigrateError missing(std::int64_t version);
  // "migration {} was previously applied but has been modified"
  static MigrateError modified(std::int64_t version);
  // "while executing migration {}: {}" (a migration's own statements failed)
  static MigrateError execute_migration(std::int64_t version, const SqlError& e);
  // "while executing migrations: {}" (any other failure of the SQL layer during the run)
  static MigrateError execute(const SqlError& e);

  MigrateError() = default;
  const std::string& message() const { return text_; }
  // The SQL layer's error that ended the run, when one did.
  const std::optional<SqlError>& cause() const { return cause_; }

 private:
  explicit MigrateError(std::string text, std::optional<SqlError> cause = std::nullopt)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text_;
  std::optional<SqlError> cause_;
};

class DbError {
 public:
  enum class Kind { NotFound, AlreadyExists, Sql, Migrate, Secret };

  static DbError not_found() { return DbError(); }
  static DbError already_exists();
  // Classifies: UNIQUE (2067) and PRIMARY KEY (1555) constraint failures become AlreadyExists,
  // FOREIGN KEY (787) failures and a missing row become NotFound, the rest stays Sql.
  explicit DbError(SqlError e);
  explicit DbError(MigrateError e);
  explicit DbError(secrets::VaultError e);
  DbError() = default;  // NotFound

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }

  // "not found", "already exists", or the carried error's own text.
  std::string message() const;
  // The next link of the error chain: nothing for NotFound and AlreadyExists; for the others the
  // carried error's source, never the carried error itself (its text is already the message).
  std::optional<std::string> source() const;

  const SqlError* sql() const { return std::get_if<SqlError>(&v_); }
  // Waiting for the library ran out: SQLite's busy answer or the pool's time-out.
  bool is_busy() const;
  // The error names the library and says why it can't be used (can't be written, busy);
  // it needs no further context.
  bool names_library() const;
  const MigrateError* migrate() const { return std::get_if<MigrateError>(&v_); }
  const secrets::VaultError* secret() const { return std::get_if<secrets::VaultError>(&v_); }

 private:
  struct NotFound {};
  struct AlreadyExists {};
  std::variant<NotFound, AlreadyExists, SqlError, MigrateError, secrets::VaultError> v_;
};

std::ostream& operator<<(std::ostream& os, const DbError& e);
std::ostream& operator<<(std::ostream& os, DbError::Kind k);

}  // namespace db
