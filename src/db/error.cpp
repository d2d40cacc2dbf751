/*
 * Builds the text of every SQL-layer and migration error from its factory, and turns an SqlError
 * into a DbError. DbError's kind() is the index of its variant, so NotFound, AlreadyExists,
 * SqlError, MigrateError and VaultError must stay in the same order as DbError::Kind. SQLite's
 * extended result code is kept whole in SqlError::code(). Constraint failures are matched against
 * the whole code, while the busy and read-only tests compare only its low byte, the primary code.
 */
#include "db/error.h"

#include <ostream>

namespace db {

namespace {
// SQLite's extended result codes that the store tells apart.
constexpr int kConstraintForeignKey = 787;
constexpr int kConstraintPrimaryKey = 1555;
constexpr int kConstraintUnique = 2067;
// Primary result codes, the low byte of every extended code of their family.
constexpr int kBusy = 5;
constexpr int kReadOnly = 8;
}  // namespace

// The whole extended code is kept, not just its low byte, so that DbError's constructor can tell
// UNIQUE, PRIMARY KEY and FOREIGN KEY failures apart.
SqlError SqlError::database(int extended_code, std::string_view sqlite_message) {
  return SqlError(Kind::Database, extended_code,
                  "error returned from database: (code: " + std::to_string(extended_code) + ") " +
                      std::string(sqlite_message));
}

SqlError SqlError::row_not_found() {
  return SqlError(Kind::RowNotFound, 0,
                  "no rows returned by a query that expected to return at least one row");
}

SqlError SqlError::decode(std::string_view what) {
  return SqlError(Kind::Decode, 0, "error occurred while decoding: " + std::string(what));
}

SqlError SqlError::pool_timed_out() {
  return SqlError(Kind::PoolTimedOut, 0, "pool timed out while waiting for an open connection");
}

SqlError SqlError::cannot_write(std::string_view path, std::string_view reason) {
  return SqlError(Kind::CannotWrite, 0,
                  "the library " + std::string(path) + " can't be written: " + std::string(reason));
}

// The kind becomes Busy but code() keeps SQLite's extended code, so is_busy() answers true from
// the kind alone.
SqlError SqlError::busy(std::string_view path, int extended_code) {
  return SqlError(Kind::Busy, extended_code,
                  "the library " + std::string(path) + " is busy: another program is writing it");
}

// Any Database error whose low byte is the busy code counts, whatever its extension. For example,
// 2067 & 0xff is 19, so a UNIQUE failure is never taken as busy.
bool SqlError::is_busy() const {
  return kind_ == Kind::Busy || kind_ == Kind::PoolTimedOut ||
         (kind_ == Kind::Database && (code_ & 0xff) == kBusy);
}

bool SqlError::is_read_only() const { return kind_ == Kind::Database && (code_ & 0xff) == kReadOnly; }

SqlError SqlError::other(std::string text) { return SqlError(Kind::Other, 0, std::move(text)); }

MigrateError MigrateError::partially_applied(std::int64_t version) {
  return MigrateError("migration " + std::to_string(version) +
                      " is partially applied; fix and remove row from `schema_migrations` table");
}

MigrateError MigrateError::missing(std::int64_t version) {
  return MigrateError("migration " + std::to_string(version) +
                      " was previously applied but is missing in the resolved migrations");
}

MigrateError MigrateError::modified(std::int64_t version) {
  return MigrateError("migration " + std::to_string(version) +
                      " was previously applied but has been modified");
}

// The SqlError is copied in as cause(); its text also ends the message, after the migration's
// number.
MigrateError MigrateError::execute_migration(std::int64_t version, const SqlError& e) {
  return MigrateError("while executing migration " + std::to_string(version) + ": " + e.message(), e);
}

MigrateError MigrateError::execute(const SqlError& e) {
  return MigrateError("while executing migrations: " + e.message(), e);
}

DbError DbError::already_exists() {
  DbError e;
  e.v_ = AlreadyExists{};
  return e;
}

// Only Database errors carry a non-zero code, so the constraint tests can match nothing else.
// Codes are compared whole, so any other extension of the constraint family stays Sql.
DbError::DbError(SqlError e) {
  if (e.kind() == SqlError::Kind::RowNotFound) {
    v_ = NotFound{};
  } else if (e.kind() == SqlError::Kind::Database &&
             (e.code() == kConstraintUnique || e.code() == kConstraintPrimaryKey)) {
    v_ = AlreadyExists{};
  } else if (e.kind() == SqlError::Kind::Database && e.code() == kConstraintForeignKey) {
    v_ = NotFound{};
  } else {
    v_ = std::move(e);
  }
}

DbError::DbError(MigrateError e) : v_(std::move(e)) {}
DbError::DbError(secrets::VaultError e) : v_(std::move(e)) {}

// Only a carried SqlError is looked at, so a migration that stopped on a busy database is not
// reported as busy here.
bool DbError::is_busy() const { return sql() != nullptr && sql()->is_busy(); }

bool DbError::names_library() const {
  return sql() != nullptr &&
         (sql()->kind() == SqlError::Kind::CannotWrite || sql()->kind() == SqlError::Kind::Busy);
}

std::string DbError::message() const {
  switch (kind()) {
    case Kind::NotFound: return "not found";
    case Kind::AlreadyExists: return "already exists";
    case Kind::Sql: return sql()->message();
    case Kind::Migrate: return migrate()->message();
    case Kind::Secret: return secret()->message();
  }
  // Unreachable fallback: the switch above covers each Kind.
  return {};
}

std::optional<std::string> DbError::source() const {
  // Neither the SQL layer's errors nor the runner's carry a further cause.
  if (kind() == Kind::Secret) return secret()->source();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const DbError& e) { return os << e.message(); }

std::ostream& operator<<(std::ostream& os, DbError::Kind k) {
  switch (k) {
    case DbError::Kind::NotFound: return os << "NotFound";
    case DbError::Kind::AlreadyExists: return os << "AlreadyExists";
    case DbError::Kind::Sql: return os << "Sql";
    case DbError::Kind::Migrate: return os << "Migrate";
    case DbError::Kind::Secret: return os << "Secret";
  }
  return os;
}

}  // namespace db
