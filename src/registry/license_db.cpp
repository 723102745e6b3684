#include "registry/license_db.h"

#include <cstdio>

license_db_handle s_ldb_handle;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS licensetb(SerialNo TEXT(32) DEFAULT '', MAC TEXT(32) DEFAULT "
    "'', UID TEXT(64) DEFAULT '', SN TEXT(32) DEFAULT '');";

struct sqlite_message_free {
  void operator()(char* message) const { sqlite3_free(message); }
};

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
