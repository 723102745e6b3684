#include "registry/license_db.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "cipher/cipher.h"
#include "runtime/block_text.h"
#include "runtime/json_text.h"
#include "runtime/logger.h"

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS licensetb(SerialNo TEXT(32) DEFAULT '', MAC TEXT(32) DEFAULT "
    "'', UID TEXT(64) DEFAULT '', SN TEXT(32) DEFAULT '');";
// Not unique: the pair stays unique because license_db_update updates an
// existing pair, and a database made before the index may hold duplicates
// that must not keep the daemon from starting. The UID rides along in the
// index so that the lookup devices make most, a UID by its pair, is answered
// from the index alone without a second search of the table. The index on
// the pair alone that earlier daemons made is dropped once the new one
// stands: it serves nothing the new one does not, and every write would
// keep both.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS licensetb_serial_mac_uid ON licensetb(SerialNo, MAC, UID);"
    "DROP INDEX IF EXISTS licensetb_serial_mac;";

// The statements a connection keeps prepared, by the place of their text
// in kStatementSql.
enum statement_id : std::size_t {
  kSelectPair,
  kUpdateUid,
  kInsertUid,
  kDeletePair,
  kQueryUid,
  kQueryAll,
  kFieldSerialNo,
  kFieldMac,
  kFieldUid,
  kFieldSn,
  kStatementCount
};
constexpr std::array<const char*, kStatementCount> kStatementSql{{
    "SELECT 1 FROM licensetb WHERE SerialNo = ? AND MAC = ?;",
    "UPDATE licensetb SET UID=? WHERE SerialNo=? AND MAC=?;",
    "INSERT INTO licensetb (UID,SerialNo,MAC) VALUES (?,?,?);",
    "DELETE FROM licensetb WHERE SerialNo=? AND MAC=?;",
    "SELECT UID FROM licensetb WHERE SerialNo=? AND MAC=?;",
    // The listing reads the table itself, in the order its rows were
    // added: the index holds these three columns too, and a scan of it
    // would list the records sorted by their stored serial numbers.
    "SELECT SerialNo,MAC,UID FROM licensetb NOT INDEXED;",
    "SELECT SerialNo FROM licensetb WHERE SerialNo=? AND MAC=?;",
    "SELECT MAC FROM licensetb WHERE SerialNo=? AND MAC=?;",
    "SELECT UID FROM licensetb WHERE SerialNo=? AND MAC=?;",
    "SELECT SN FROM licensetb WHERE SerialNo=? AND MAC=?;",
}};

// The listing as its log line names it.
constexpr const char* kListingLogged = "SELECT SerialNo,MAC,UID FROM licensetb;";

// The statement of license_db_queryField for each column it may read. The
// caller's column name only selects one of these statements.
struct field_statement {
  std::string_view column;
  statement_id statement;
};
constexpr std::array<field_statement, 4> kFieldStatements{{
    {"SerialNo", kFieldSerialNo},
    {"MAC", kFieldMac},
    {"UID", kFieldUid},
    {"SN", kFieldSn},
}};

constexpr std::string_view kLookupFailed = "\"SQLite license_db DataBase failed\"";
constexpr std::string_view kDatabaseFailed = "\"SQLite DataBase failed\"";
constexpr std::string_view kUpdateFailed = "\"Update failed\"";
constexpr std::string_view kInsertFailed = "\"Insert failed\"";
constexpr std::string_view kDeleted = "\"successfully deleted\"";
constexpr std::string_view kDeleteFailed = "\"Delete failed\"";

constexpr const char* kSavepoint = "SAVEPOINT license_exchange;";
constexpr const char* kReleaseSavepoint = "RELEASE license_exchange;";
constexpr const char* kUndoSavepoint = "ROLLBACK TO license_exchange; RELEASE license_exchange;";
constexpr const char* kRollback = "ROLLBACK;";

constexpr const char* kJournalMode = "PRAGMA journal_mode=WAL;";
// WAL with synchronous=NORMAL never corrupts the file and loses no commit
// when the process dies; only a power cut may lose the last commits.
constexpr const char* kSynchronous = "PRAGMA synchronous=NORMAL;";

struct sqlite_message_free {
  void operator()(char* message) const { sqlite3_free(message); }
};

struct statement_finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
// A prepared statement, finalised when it goes out of scope.
using statement_ptr = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

// Prepares `sql`; no statement when `db` is null or preparing fails.
statement_ptr prepare(sqlite3* db, const char* sql) {
  if (db == nullptr) return nullptr;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  statement_ptr statement(raw);
  if (rc != SQLITE_OK) return nullptr;
  return statement;
}

// One prepared statement of a connection. `in_use` guards against a second
// use while the first has not ended (it would reset the first's statement).
struct statement_slot {
  statement_ptr statement;  // prepared at its first use; empty until then
  bool in_use = false;      // a statement_lease holds it
};

// The statements one connection keeps prepared. Only the thread using the
// connection touches its slots.
struct statement_cache {
  explicit statement_cache(sqlite3* connection) : db(connection) {}
  sqlite3* db;  // not owned
  std::array<statement_slot, kStatementCount> slots;
};

// The caches of every open connection license_db_open made. The lock guards
// the list, which connections on several threads join and leave; a cache's
// slots are its connection's thread's.
class statement_caches {
 public:
  constexpr statement_caches() = default;

  void add(sqlite3* db) {
    auto cache = std::make_unique<statement_cache>(db);
    std::lock_guard lock(mutex_);
    caches_.push_back(std::move(cache));
  }

  // The cache of `db`, or null when license_db_open did not make `db`.
  statement_cache* find(sqlite3* db) {
    std::lock_guard lock(mutex_);
    for (const auto& cache : caches_) {
      if (cache->db == db) return cache.get();
    }
    return nullptr;
  }

  // Finalises the statements of `db`, whose connection is about to close.
  void remove(sqlite3* db) {
    std::unique_ptr<statement_cache> gone;
    {
      std::lock_guard lock(mutex_);
      for (auto it = caches_.begin(); it != caches_.end(); ++it) {
        if ((*it)->db == db) {
          gone = std::move(*it);
          caches_.erase(it);
          break;
        }
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<statement_cache>> caches_;
};

// Defined before s_ldb_handle and constant-initialised, as s_ldb_handle is:
// it is destroyed after the handle, whose closer still uses it at exit.
constinit statement_caches s_statement_caches;

// A step result that stands for "the statement cannot be prepared": a cached
// statement failed and its text no longer prepares (the table was dropped).
constexpr int kUnprepared = -1;

// One use of a statement: bound, stepped, then reset with its bindings
// cleared when the lease ends, so that no caller's text stays bound and no
// read transaction stays open after the call. A cached statement goes back
// to its slot; one prepared for this use alone is finalised.
class statement_lease {
 public:
  // No statement: `db` is null or the text does not prepare.
  statement_lease() = default;
  // The slot's statement, prepared now when it is not yet.
  statement_lease(sqlite3* db, statement_id id, statement_slot& slot) : db_(db), id_(id) {
    if (!slot.statement) slot.statement = prepare(db, kStatementSql[id]);
    if (!slot.statement) return;
    slot.in_use = true;
    slot_ = &slot;
    statement_ = slot.statement.get();
  }
  // A statement of its own, for a connection without a cache or a slot that
  // is in use.
  statement_lease(sqlite3* db, statement_id id)
      : db_(db), id_(id), owned_(prepare(db, kStatementSql[id])), statement_(owned_.get()) {}
  ~statement_lease() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    if (slot_ != nullptr) slot_->in_use = false;
  }
  statement_lease(const statement_lease&) = delete;
  statement_lease& operator=(const statement_lease&) = delete;

  explicit operator bool() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

  // Binds `text` at its full length. SQLite does not copy it: the caller's
  // text outlives the lease, which clears the binding when it ends.
  void bind_text(int index, const char* text) const {
    sqlite3_bind_text(statement_, index, text, static_cast<int>(std::strlen(text)),
                      SQLITE_STATIC);
  }

  // Steps the statement; kUnprepared when it failed and its text no longer
  // prepares. A cached statement that fails is replaced in its slot by a
  // fresh one, since it may have been made for a schema that has changed;
  // the failed one ends with this lease.
  int step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
    license_db_log_busy(db_, rc, kStatementSql[id_]);
    if (slot_ == nullptr) return rc;
    owned_ = std::move(slot_->statement);
    slot_->in_use = false;
    slot_->statement = prepare(db_, kStatementSql[id_]);
    const bool preparable = slot_->statement != nullptr;
    slot_ = nullptr;
    return preparable ? rc : kUnprepared;
  }

 private:
  sqlite3* db_ = nullptr;          // not owned
  statement_id id_ = kSelectPair;  // which text the statement runs
  statement_ptr owned_;            // a statement this lease finalises
  statement_slot* slot_ = nullptr; // the cache slot lent, if any
  sqlite3_stmt* statement_ = nullptr;
};

// The statement `id` of `db`, from its cache when it has one.
statement_lease use(sqlite3* db, statement_id id) {
  if (db == nullptr) return statement_lease();
  statement_cache* cache = s_statement_caches.find(db);
  if (cache == nullptr || cache->slots[id].in_use) return statement_lease(db, id);
  return statement_lease(db, id, cache->slots[id]);
}

// Column `index` of the current row as text; NULL gives "".
std::string column_text(const statement_lease& statement, int index) {
  const auto* text = sqlite3_column_text(statement.get(), index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), index)));
}

std::string tea_plain(std::string stored) { return TeaDecrypt(stored); }

std::string aes_plain(std::string stored) { return AesDecrypt(stored).value_or(std::string()); }

// Appends `value` as a JSON string, quotes included.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  json_escape_append(out, value);
  out += '"';
}

bool exec(sqlite3* db, const char* sql) {
  return db != nullptr && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Runs `sql` at open; on failure prints the statement and SQLite's message.
bool exec_reporting(sqlite3* db, const char* sql) {
  char* raw_message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &raw_message) == SQLITE_OK) return true;
  std::unique_ptr<char, sqlite_message_free> message(raw_message);
  printf("SQLITE CMD: %s , Error: %s\n", sql, message ? message.get() : sqlite3_errmsg(db));
  return false;
}

// Puts the file in WAL mode. The pragma answers the mode in force, which
// stays the old one where WAL is impossible (a file system without shared
// memory); the connection then works as before, and the operator is told.
void use_wal(sqlite3* db) {
  statement_ptr statement = prepare(db, kJournalMode);
  const int rc = statement ? sqlite3_step(statement.get()) : SQLITE_ERROR;
  const auto* mode =
      rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0))
                       : nullptr;
  if (mode != nullptr && sqlite3_stricmp(mode, "wal") == 0) return;
  printf("SQLITE CMD: %s , Error: %s\n", kJournalMode,
         mode != nullptr ? mode : sqlite3_errmsg(db));
}

}  // namespace

license_db_handle s_ldb_handle;

void license_db_log_busy(sqlite3* db, int rc, const char* what) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return;
  LOG_FROM("license_db",
           "SQLITE_BUSY: %s: %s (the database was held by another connection for %d ms)\n", what,
           db != nullptr ? sqlite3_errmsg(db) : "no database", kLicenseBusyTimeoutMs);
}

void sqlite_closer::operator()(sqlite3* db) const {
  s_statement_caches.remove(db);
  // Closes once every statement is finalised, even one a caller still holds.
  sqlite3_close_v2(db);
}

license_db_handle license_db_open(const char* path) {
  // SQLite's memory statistics take one global lock around every allocation
  // and free, which every thread using SQLite then shares; nothing here reads
  // them. The setting only takes before SQLite's first use in the process;
  // later it is refused, harmlessly.
  static const bool statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  static_cast<void>(statistics_off);
  sqlite3* raw = nullptr;
  // A connection is used by one thread at a time (the daemon's by the main
  // thread, an import's by its own), so SQLite need not lock it around
  // every call.
  int rc = sqlite3_open_v2(path, &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite hands back a connection even when opening fails; it must be closed.
  license_db_handle db(raw);
  if (rc != SQLITE_OK) {
    printf("SQLITE CMD: %s , Error: %s\n", "open", sqlite3_errmsg(db.get()));
    return nullptr;
  }
  // Set first: making the journal WAL and the first writes wait for a lock
  // another process holds instead of failing.
  sqlite3_busy_timeout(db.get(), kLicenseBusyTimeoutMs);
  const std::string cache_size = "PRAGMA cache_size=-" + std::to_string(kLicenseCacheKiB) + ";";
  if (!exec_reporting(db.get(), cache_size.c_str()) || !exec_reporting(db.get(), kCreateTable)) {
    return nullptr;
  }
  use_wal(db.get());
  if (!exec_reporting(db.get(), kSynchronous) || !exec_reporting(db.get(), kCreateIndex)) {
    return nullptr;
  }
  s_statement_caches.add(db.get());
  return db;
}

namespace {

// Updates the UID of the record (serial, mac) when `updating`, else inserts
// the record: the step's result, or kUnprepared when the statement cannot be
// prepared.
int write_uid(sqlite3* db, bool updating, const char* serial, const char* mac, const char* uid) {
  statement_lease write = use(db, updating ? kUpdateUid : kInsertUid);
  if (!write) return kUnprepared;
  write.bind_text(1, uid);
  write.bind_text(2, serial);
  write.bind_text(3, mac);
  return write.step();
}

}  // namespace

int license_db_update(std::string& out, sqlite3* db, const char* serial, const char* mac,
                      const char* uid) {
  int rows = 0;
  {
    statement_lease lookup = use(db, kSelectPair);
    if (!lookup) {
      out += kLookupFailed;
      return -1;
    }
    lookup.bind_text(1, serial);
    lookup.bind_text(2, mac);
    int rc;
    while ((rc = lookup.step()) == SQLITE_ROW) ++rows;
    if (rc == kUnprepared) {
      out += kLookupFailed;
      return -1;
    }
  }

  const bool updating = rows > 0;
  const int rc = write_uid(db, updating, serial, mac, uid);
  if (rc == kUnprepared) {
    out += kDatabaseFailed;
    return -1;
  }
  if (rc == SQLITE_DONE && sqlite3_changes(db) > 0) {
    out += "{\"SerialNo\":";
    append_quoted(out, serial);
    out += updating ? ",\"message\":\"successfully update\"}"
                    : ",\"message\":\"successfully insert\"}";
    return 0;
  }
  if (updating) {
    out += kUpdateFailed;
    return -3;
  }
  out += kInsertFailed;
  return -4;
}

int license_db_import_uid(sqlite3* db, const char* serial, const char* mac, const char* uid) {
  bool found = false;
  {
    statement_lease lookup = use(db, kFieldUid);
    if (!lookup) return -1;
    lookup.bind_text(1, serial);
    lookup.bind_text(2, mac);
    const int rc = lookup.step();
    if (rc == kUnprepared) return -1;
    if (rc == SQLITE_ROW) {
      // A NULL UID reads as "", as a field read gives it.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(lookup.get(), 0));
      if (std::strcmp(text != nullptr ? text : "", uid) == 0) return 1;
      found = true;
    }
  }
  return write_uid(db, found, serial, mac, uid) == SQLITE_DONE && sqlite3_changes(db) > 0 ? 0 : -1;
}

int license_db_delete(std::string& out, sqlite3* db, const char* serial, const char* mac) {
  statement_lease statement = use(db, kDeletePair);
  if (!statement) {
    out += kDatabaseFailed;
    return -1;
  }
  statement.bind_text(1, serial);
  statement.bind_text(2, mac);
  const int rc = statement.step();
  if (rc == kUnprepared) {
    out += kDatabaseFailed;
    return -1;
  }
  const int changed = sqlite3_changes(db);
  printf("===>>>> %d %d \n", rc, changed);
  if (rc == SQLITE_DONE && changed > 0) {
    out += kDeleted;
    return 0;
  }
  out += kDeleteFailed;
  return -2;
}

int license_db_query(std::string& out, sqlite3* db, const char* serial, const char* mac,
                     int decode) {
  std::optional<std::string> serial_key(serial);
  std::optional<std::string> mac_key(mac);
  if (decode != 0) {
    serial_key = TeaEncrypt(serial);
    mac_key = TeaEncrypt(mac);
  }
  printf("====>>>> %s\n", kStatementSql[kQueryUid]);
  statement_lease statement = use(db, kQueryUid);
  // A text too long to encipher names no device.
  if (!statement || !serial_key || !mac_key) {
    out += "[]";
    return -1;
  }
  statement.bind_text(1, serial_key->c_str());
  statement.bind_text(2, mac_key->c_str());

  int rows = 0;
  while (statement.step() == SQLITE_ROW) {
    std::string uid = column_text(statement, 0);
    if (decode == 1) uid = aes_plain(std::move(uid));
    out += rows == 0 ? '[' : ',';
    out += "{\"SerialNo\":";
    append_quoted(out, serial);
    out += ",\"MAC\":";
    append_quoted(out, mac);
    out += ",\"UID\":";
    append_quoted(out, uid);
    out += '}';
    ++rows;
  }
  out += rows > 0 ? "]" : "[]";
  return rows > 0 ? 0 : -1;
}

namespace {

// The rows of license_db_queryall, appended to a string or a block text.
// `scratch` holds one escaped value at a time, so a row costs no allocation.
template <class Text>
int append_all_records(Text& out, sqlite3* db, int decode) {
  printf("====>>>> %s\n", kListingLogged);
  statement_lease statement = use(db, kQueryAll);
  if (!statement) {
    out += "[]";
    return 1;
  }
  std::string scratch;
  const auto quoted = [&](std::string_view value) {
    scratch.clear();
    append_quoted(scratch, value);
    out += std::string_view(scratch);
  };
  int rows = 0;
  while (statement.step() == SQLITE_ROW) {
    std::string serial = column_text(statement, 0);
    std::string mac = column_text(statement, 1);
    std::string uid = column_text(statement, 2);
    if (decode == 1) {
      serial = tea_plain(std::move(serial));
      mac = tea_plain(std::move(mac));
      uid = aes_plain(std::move(uid));
    }
    out += std::string_view(rows == 0 ? "[[" : ",[");
    quoted(serial);
    out += ',';
    quoted(mac);
    out += ',';
    quoted(uid);
    out += ']';
    ++rows;
  }
  out += std::string_view(rows > 0 ? "]" : "[]");
  return 1;
}

}  // namespace

int license_db_queryall(std::string& out, sqlite3* db, int decode) {
  return append_all_records(out, db, decode);
}

int license_db_queryall(block_text& out, sqlite3* db, int decode) {
  return append_all_records(out, db, decode);
}

int license_db_queryField(char (&result)[kLicenseFieldSize], sqlite3* db, const char* serial,
                          const char* mac, const char* column) {
  std::optional<statement_id> id;
  for (const field_statement& known : kFieldStatements) {
    if (column != nullptr && known.column == column) id = known.statement;
  }
  statement_lease statement = id ? use(db, *id) : statement_lease();
  if (!statement) {
    result[0] = '\0';
    return -1;
  }
  statement.bind_text(1, serial);
  statement.bind_text(2, mac);
  const int rc = statement.step();
  if (rc == kUnprepared) {
    result[0] = '\0';
    return -1;
  }
  if (rc != SQLITE_ROW) return -1;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  const std::size_t length = text ? strnlen(text, kLicenseFieldSize - 1) : 0;
  if (length > 0) std::memcpy(result, text, length);
  result[length] = '\0';
  return 0;
}

namespace {

// Steps `sql`, which reads one integer; -1 with SQLite's message on failure.
// A table without rows reads as 0.
long long read_integer(sqlite3* db, const char* sql, std::string& error) {
  if (db == nullptr) {
    error = "no database";
    return -1;
  }
  statement_ptr statement = prepare(db, sql);
  if (!statement) {
    error = sqlite3_errmsg(db);
    return -1;
  }
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(statement.get(), 0);
  if (rc == SQLITE_DONE) return 0;
  error = sqlite3_errmsg(db);
  return -1;
}

}  // namespace

int license_db_check(sqlite3* db, std::string& error) {
  return read_integer(db, "SELECT 1 FROM licensetb LIMIT 1", error) < 0 ? -1 : 0;
}

long long license_db_count(sqlite3* db, std::string& error) {
  return read_integer(db, "SELECT COUNT(*) FROM licensetb", error);
}

license_db_savepoint::license_db_savepoint(sqlite3* db)
    : db_(db), outermost_(db != nullptr && sqlite3_get_autocommit(db) != 0) {
  open_ = exec(db_, kSavepoint);
}

license_db_savepoint::~license_db_savepoint() { rollback(); }

bool license_db_savepoint::commit() {
  if (!open_) return false;
  if (exec(db_, kReleaseSavepoint)) {
    open_ = false;
    return true;
  }
  // Releasing the outermost savepoint commits; when that fails (another
  // process holds a lock, the disk is full) the writes are still pending.
  rollback();
  return false;
}

void license_db_savepoint::rollback() {
  if (!open_) return;
  open_ = false;
  if (outermost_) {
    // The whole transaction is ours. An error during a write may already
    // have rolled it back, and then no transaction is left to end.
    if (sqlite3_get_autocommit(db_) == 0) exec(db_, kRollback);
    return;
  }
  exec(db_, kUndoSavepoint);
}
