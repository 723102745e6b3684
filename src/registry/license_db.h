// The device identity store: one SQLite database holding table licensetb,
// which binds a device's serial number and MAC to its P2P UID.
#pragma once

#include <memory>

#include <sqlite3.h>

struct sqlite_closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// An open identity database; closing it is the owner's.
using license_db_handle = std::unique_ptr<sqlite3, sqlite_closer>;

// The identity database of the running daemon, opened at start-up and held
// for the life of the process.
extern license_db_handle s_ldb_handle;

// Opens (creating when missing) the database at `path` in serialised mode and
// makes sure table licensetb exists. Returns no handle when either fails.
license_db_handle license_db_open(const char* path);
