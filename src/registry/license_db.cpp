#include "registry/license_db.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "cipher/cipher.h"
#include "runtime/json_text.h"

license_db_handle s_ldb_handle;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS licensetb(SerialNo TEXT(32) DEFAULT '', MAC TEXT(32) DEFAULT "
    "'', UID TEXT(64) DEFAULT '', SN TEXT(32) DEFAULT '');";

constexpr const char* kSelectPair = "SELECT 1 FROM licensetb WHERE SerialNo = ? AND MAC = ?;";
constexpr const char* kUpdateUid = "UPDATE licensetb SET UID=? WHERE SerialNo=? AND MAC=?;";
constexpr const char* kInsertUid = "INSERT INTO licensetb (UID,SerialNo,MAC) VALUES (?,?,?);";
constexpr const char* kDeletePair = "DELETE FROM licensetb WHERE SerialNo=? AND MAC=?;";
constexpr const char* kQueryUid = "SELECT UID FROM licensetb WHERE SerialNo=? AND MAC=?;";
constexpr const char* kQueryAll = "SELECT SerialNo,MAC,UID FROM licensetb;";

// The statement of license_db_queryField for each column it may read. The
// caller's column name only selects one of these texts.
struct field_statement {
  std::string_view column;
  const char* sql;
};
constexpr std::array<field_statement, 4> kFieldStatements{{
    {"SerialNo", "SELECT SerialNo FROM licensetb WHERE SerialNo=? AND MAC=?;"},
    {"MAC", "SELECT MAC FROM licensetb WHERE SerialNo=? AND MAC=?;"},
    {"UID", "SELECT UID FROM licensetb WHERE SerialNo=? AND MAC=?;"},
    {"SN", "SELECT SN FROM licensetb WHERE SerialNo=? AND MAC=?;"},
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

// Binds `text` at its full length. SQLite does not copy it: the caller's
// text outlives the statement, which is finalised within the same call.
void bind_text(const statement_ptr& statement, int index, const char* text) {
  sqlite3_bind_text(statement.get(), index, text, static_cast<int>(std::strlen(text)),
                    SQLITE_STATIC);
}

// Column `index` of the current row as text; NULL gives "".
std::string column_text(const statement_ptr& statement, int index) {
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

}  // namespace

license_db_handle license_db_open(const char* path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path, &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // SQLite hands back a connection even when opening fails; it must be closed.
  license_db_handle db(raw);
  if (rc != SQLITE_OK) {
    printf("SQLITE CMD: %s , Error: %s\n", "open", sqlite3_errmsg(db.get()));
    return nullptr;
  }
  char* raw_message = nullptr;
  if (sqlite3_exec(db.get(), kCreateTable, nullptr, nullptr, &raw_message) != SQLITE_OK) {
    std::unique_ptr<char, sqlite_message_free> message(raw_message);
    printf("SQLITE CMD: %s , Error: %s\n", kCreateTable,
           message ? message.get() : sqlite3_errmsg(db.get()));
    return nullptr;
  }
  return db;
}

int license_db_update(std::string& out, sqlite3* db, const char* serial, const char* mac,
                      const char* uid) {
  int rows = 0;
  {
    statement_ptr lookup = prepare(db, kSelectPair);
    if (!lookup) {
      out += kLookupFailed;
      return -1;
    }
    bind_text(lookup, 1, serial);
    bind_text(lookup, 2, mac);
    while (sqlite3_step(lookup.get()) == SQLITE_ROW) ++rows;
  }

  const bool updating = rows > 0;
  statement_ptr write = prepare(db, updating ? kUpdateUid : kInsertUid);
  if (!write) {
    out += kDatabaseFailed;
    return -1;
  }
  bind_text(write, 1, uid);
  bind_text(write, 2, serial);
  bind_text(write, 3, mac);
  if (sqlite3_step(write.get()) == SQLITE_DONE && sqlite3_changes(db) > 0) {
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

int license_db_delete(std::string& out, sqlite3* db, const char* serial, const char* mac) {
  statement_ptr statement = prepare(db, kDeletePair);
  if (!statement) {
    out += kDatabaseFailed;
    return -1;
  }
  bind_text(statement, 1, serial);
  bind_text(statement, 2, mac);
  const int rc = sqlite3_step(statement.get());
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
  printf("====>>>> %s\n", kQueryUid);
  statement_ptr statement = prepare(db, kQueryUid);
  // A text too long to encipher names no device.
  if (!statement || !serial_key || !mac_key) {
    out += "[]";
    return -1;
  }
  bind_text(statement, 1, serial_key->c_str());
  bind_text(statement, 2, mac_key->c_str());

  int rows = 0;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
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

int license_db_queryall(std::string& out, sqlite3* db, int decode) {
  printf("====>>>> %s\n", kQueryAll);
  statement_ptr statement = prepare(db, kQueryAll);
  if (!statement) {
    out += "[]";
    return 1;
  }
  int rows = 0;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    std::string serial = column_text(statement, 0);
    std::string mac = column_text(statement, 1);
    std::string uid = column_text(statement, 2);
    if (decode == 1) {
      serial = tea_plain(std::move(serial));
      mac = tea_plain(std::move(mac));
      uid = aes_plain(std::move(uid));
    }
    out += rows == 0 ? '[' : ',';
    out += '[';
    append_quoted(out, serial);
    out += ',';
    append_quoted(out, mac);
    out += ',';
    append_quoted(out, uid);
    out += ']';
    ++rows;
  }
  out += rows > 0 ? "]" : "[]";
  return 1;
}

int license_db_queryField(char (&result)[kLicenseFieldSize], sqlite3* db, const char* serial,
                          const char* mac, const char* column) {
  const char* sql = nullptr;
  for (const field_statement& known : kFieldStatements) {
    if (column != nullptr && known.column == column) sql = known.sql;
  }
  statement_ptr statement = sql ? prepare(db, sql) : nullptr;
  if (!statement) {
    result[0] = '\0';
    return -1;
  }
  bind_text(statement, 1, serial);
  bind_text(statement, 2, mac);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return -1;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  const std::size_t length = text ? strnlen(text, kLicenseFieldSize - 1) : 0;
  if (length > 0) std::memcpy(result, text, length);
  result[length] = '\0';
  return 0;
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
