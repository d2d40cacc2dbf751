/*
 * Thin wrappers over the SQLite C API. A Statement owns one prepared statement and, when it ends,
 * either finalizes it or hands it back to its Connection's kept cache. A Connection owns the
 * handle and that cache, and empties the cache before closing. A Transaction begins on a
 * connection and rolls back when destroyed unless committed. A bind failure is stored and reported
 * by the next step, so bind calls can chain, and errors carry SQLite's extended result codes.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace db {

// --- Statement ---

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      st_(std::exchange(o.st_, nullptr)),
      home_(std::exchange(o.home_, nullptr)),
      bind_error_(std::move(o.bind_error_)) {}

// The statement already held is released first, so it is returned or finalized rather than leaked.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    home_ = std::exchange(o.home_, nullptr);
    bind_error_ = std::move(o.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A kept statement goes back to its home only while that place is still empty; one with no home,
// or whose place was refilled meanwhile, is finalized instead, and finalizing a null pointer does
// nothing.
void Statement::release() {
  if (st_ != nullptr && home_ != nullptr && *home_ == nullptr) {
    // Reset, so that it holds no read snapshot while it waits.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    *home_ = std::exchange(st_, nullptr);
    return;
  }
  sqlite3_finalize(std::exchange(st_, nullptr));
}

// Only the first bind error is kept; later ones are dropped, so step reports the earliest failure.
Statement& Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = SqlError::database(rc, sqlite3_errstr(rc));
  return *this;
}

Statement& Statement::fail_bind(int i) {
  if (!bind_error_)
    bind_error_ = SqlError::other("parameter " + std::to_string(i) +
                                  ": integer does not fit in a signed 64-bit value");
  return *this;
}

Statement& Statement::bind_null(int i) { return check_bind(sqlite3_bind_null(st_, i)); }

Statement& Statement::bind_int64(int i, std::int64_t v) {
  return check_bind(sqlite3_bind_int64(st_, i, v));
}

Statement& Statement::bind_text(int i, std::string_view v) {
  // A non-null pointer even for an empty text, so that it binds as '' and not as NULL.
  return check_bind(sqlite3_bind_text64(st_, i, v.empty() ? "" : v.data(), v.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

// An empty span binds a zero-length blob, because a null data pointer would bind NULL instead.
Statement& Statement::bind_blob(int i, std::span<const std::uint8_t> v) {
  if (v.empty()) return check_bind(sqlite3_bind_zeroblob(st_, i, 0));
  return check_bind(sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT));
}

// While a bind error is held, every step fails with it and the statement never runs.
core::Result<bool, SqlError> Statement::step() {
  if (bind_error_) return core::unexpected(*bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::unexpected(SqlError::database(rc, sqlite3_errmsg(db_)));
}

core::Result<void, SqlError> Statement::expect_row() {
  auto r = step();
  if (!r) return core::unexpected(std::move(r).error());
  if (!*r) return core::unexpected(SqlError::row_not_found());
  return {};
}

// Every row is stepped through and discarded; the count is that of the connection's most recent
// INSERT, UPDATE or DELETE, so for a SELECT it belongs to an earlier statement.
core::Result<std::int64_t, SqlError> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return core::unexpected(std::move(r).error());
    if (!*r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() { sqlite3_reset(st_); }

int Statement::column_count() const { return sqlite3_column_count(st_); }

bool Statement::column_is_null(int i) const {
  return sqlite3_column_type(st_, i) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(st_, i); }

// The text is read before its byte length, and the length is used rather than the terminator, so
// embedded NUL bytes survive; NULL reads as an empty string.
std::string Statement::column_text(int i) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}

// A zero-length blob also comes back as a null pointer, so it and NULL both give an empty vector.
std::vector<std::uint8_t> Statement::column_blob(int i) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st_, i));
}

std::optional<std::int64_t> Statement::column_opt_int64(int i) const {
  return column<std::optional<std::int64_t>>(i);
}

std::optional<std::string> Statement::column_opt_text(int i) const {
  return column<std::optional<std::string>>(i);
}

std::optional<std::vector<std::uint8_t>> Statement::column_opt_blob(int i) const {
  return column<std::optional<std::vector<std::uint8_t>>>(i);
}

// --- Connection ---

// The idle kept statements by SQL text; a place is empty while its statement is in use.
class Connection::Kept {
 public:
  // The transparent hash together with std::equal_to<> lets find take a string_view without
  // building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Looked up by the caller's text without copying it.
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle;
  ~Kept() {
    for (auto& [sql, st] : idle) sqlite3_finalize(st);
  }
};

namespace {

// A path as the file name of an SQLite URI: every byte but the unreserved ones and '/' escaped.
std::string uri_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

core::Result<Connection, SqlError> Connection::open(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

core::Result<Connection, SqlError> Connection::open_read_only(const std::string& path, bool immutable) {
  if (!immutable) return open_with(path, SQLITE_OPEN_READONLY);
  // The immutable flag can be passed only through a URI name, which in turn needs SQLITE_OPEN_URI.
  return open_with("file:" + uri_path(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

core::Result<Connection, SqlError> Connection::open_with(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  // SQLite can allocate a handle even when opening fails, so the error is read from it when
  // present and the handle is then closed; closing a null handle does nothing.
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    SqlError e = SqlError::database(db != nullptr ? sqlite3_extended_errcode(db) : rc,
                                    db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return core::unexpected(std::move(e));
  }
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), kept_(std::make_unique<Kept>()) {}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), kept_(std::move(o.kept_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    kept_ = std::move(o.kept_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Idle kept statements are finalized first; a statement still in use at this point is not touched
// here.
void Connection::close() {
  kept_.reset();  // SQLite won't close a connection with statements left
  sqlite3_close(std::exchange(db_, nullptr));
}

// Only the first statement in the text is compiled, and the rest is ignored. Text holding only
// whitespace or comments returns SQLITE_OK with a null statement, which is turned into an error.
core::Result<Statement, SqlError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return core::unexpected(last_error());
  }
  if (st == nullptr) return core::unexpected(SqlError::other("empty SQL statement"));
  return Statement(db_, st);
}

// The first use of a text creates its place, which starts out empty. When an idle statement waits
// there, it is taken and the place is emptied. Otherwise a fresh one is prepared and given this
// place as its home. If two statements with the same text are in use, the first one released
// refills the place and the second is finalized. Pointers into the map's nodes stay valid when it
// grows.
core::Result<Statement, SqlError> Connection::prepare_kept(std::string_view sql) {
  auto place = kept_->idle.find(sql);
  if (place == kept_->idle.end()) place = kept_->idle.emplace(std::string(sql), nullptr).first;
  if (sqlite3_stmt* idle = std::exchange(place->second, nullptr)) return Statement(db_, idle, &place->second);
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  fresh->home_ = &place->second;
  return fresh;
}

// Unlike prepare, this runs every statement in the text, and it discards any rows.
core::Result<void, SqlError> Connection::exec(const std::string& sql) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::unexpected(last_error());
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

void Connection::set_busy_timeout(std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// While a transaction is open, SQLite's autocommit mode is off.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

SqlError Connection::last_error() const {
  return SqlError::database(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

// --- Transaction ---

core::Result<Transaction, SqlError> Transaction::begin(Connection& conn) {
  // IMMEDIATE takes the write lock at once, while the deferred BEGIN in read takes a lock only
  // when the first statement needs it.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return core::unexpected(std::move(r).error());
  return Transaction(conn);
}

core::Result<Transaction, SqlError> Transaction::read(Connection& conn) {
  if (auto r = conn.exec("BEGIN"); !r) return core::unexpected(std::move(r).error());
  return Transaction(conn);
}

// The moved-from transaction is marked closed, so its destructor issues no ROLLBACK.
Transaction::Transaction(Transaction&& o) noexcept
    : conn_(o.conn_), open_(std::exchange(o.open_, false)) {}

Transaction::~Transaction() { rollback(); }

core::Result<void, SqlError> Transaction::commit() {
  if (!open_) return core::unexpected(SqlError::other("the transaction is no longer open"));
  // A failed COMMIT is rolled back here, so after commit returns the transaction is closed in
  // either case.
  if (auto r = conn_->exec("COMMIT"); !r) {
    rollback();
    return r;
  }
  open_ = false;
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  // The flag is cleared first, so repeated calls do nothing, and any error from ROLLBACK is
  // ignored.
  open_ = false;
  // SQLite may have rolled back already (after SQLITE_FULL, for one).
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

}  // namespace db
