// The device identity store: one SQLite database holding table licensetb,
// which binds a device's serial number and MAC to its P2P UID.
//
// Rows hold stored forms only: the TEA text of the serial and of the MAC and
// the AES text of the UID. Both ciphers are deterministic, so a device is
// found by enciphering its plain values; the table is never deciphered to be
// searched. A record is the pair (SerialNo, MAC) compared as exact text; it
// stays unique because license_db_update updates an existing pair. The
// index licensetb_serial_mac_uid on the pair and the UID (not a unique one)
// makes finding a record a search instead of a scan of the table, and
// answers a UID by its pair from the index alone.
//
// Each connection that license_db_open returns keeps its statements
// prepared: an operation takes its statement from the connection's cache,
// binds, steps, and resets it and clears its bindings before it returns, so
// nothing of the caller stays bound and no read transaction stays open.
// Operations on a connection that license_db_open did not return prepare and
// finalise their statements within the call. A connection is used by one
// thread at a time; two threads each with a connection of their own may use
// the same database at once (the file is in WAL mode: a reader is not
// blocked by a writer).
//
// Every operation appends what it reports to `out`, which it never clears.
// Text arguments are NUL-terminated and bound at their full length without
// being copied, so they must stay valid for the call. A null handle makes
// every operation fail as if its first statement could not be prepared.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <sqlite3.h>

class block_text;

// Finalises the statements the connection keeps prepared, then closes it.
struct sqlite_closer {
  void operator()(sqlite3* db) const;
};

// An open identity database; closing it is the owner's. Any thread may close
// it, but not while another thread is using it.
using license_db_handle = std::unique_ptr<sqlite3, sqlite_closer>;

// The identity database of the running daemon, opened at start-up and held
// for the life of the process. Only the main thread uses it (the connection
// is not shared between threads).
extern license_db_handle s_ldb_handle;

// Opens (creating when missing) the database at `path` in serialised mode,
// makes sure table licensetb and its index on (SerialNo, MAC) exist, and
// sets the connection up for a daemon that shares the file with other
// connections and with operators' tools: WAL journal, synchronous=NORMAL,
// a busy timeout of kLicenseBusyTimeoutMs, a page cache of
// kLicenseCacheKiB, normal (not exclusive) locking. Returns no handle when
// the database cannot be opened or the table or index cannot be made; a
// journal that cannot become WAL is reported on standard output and the
// connection used as it is. May be called from any thread; each thread uses
// a connection of its own.
license_db_handle license_db_open(const char* path);

// How long a statement waits for a lock another connection or process holds
// (an operator's backup with the sqlite3 CLI) before it fails.
inline constexpr int kLicenseBusyTimeoutMs = 5000;
// Logs, as "SQLITE_BUSY", a result `rc` of `db` that means another
// connection or process held the database longer than the busy timeout
// (SQLITE_BUSY or SQLITE_LOCKED), naming `what` was refused; other results
// log nothing. The replies of the REST functions only say that they failed.
void license_db_log_busy(sqlite3* db, int rc, const char* what);

// The page cache of each connection, in KiB: room for the index of a fleet
// of a million devices and the pages a lookup reads.
inline constexpr int kLicenseCacheKiB = 131072;

// Writes `uid` for the device (serial, mac), all three in stored form:
// updates the record when the pair exists, inserts it otherwise. Rewriting
// the same UID counts as a change.
//  0  success; appends {"SerialNo":"<serial>","message":"successfully update"}
//     or ... "successfully insert"}
// -1  a statement cannot be prepared ("SQLite license_db DataBase failed" for
//     the lookup, "SQLite DataBase failed" for the write, as JSON strings)
// -3  the update changed nothing ("Update failed"); -4 the insert failed
//     ("Insert failed")
int license_db_update(std::string& out, sqlite3* db, const char* serial, const char* mac,
                      const char* uid);

// What an import does with one entry: gives the record (serial, mac),
// stored forms, the UID `uid`, as license_db_update would, unless it holds
// exactly that UID already. One search of the pair decides both, where a
// field read followed by license_db_update would search it twice.
//  1 the record holds `uid` already, nothing written; 0 written (updated or
//  inserted); -1 a statement cannot be prepared or the write changed nothing.
int license_db_import_uid(sqlite3* db, const char* serial, const char* mac, const char* uid);

// Deletes the record (serial, mac), stored forms. Prints the step's result
// code and the changed-row count on standard output.
//  0 deleted ("successfully deleted"); -1 cannot prepare ("SQLite DataBase
// failed"); -2 nothing deleted ("Delete failed").
int license_db_delete(std::string& out, sqlite3* db, const char* serial, const char* mac);

// Appends the JSON array [{"SerialNo":..,"MAC":..,"UID":..}] of the device's
// records, "[]" when it has none. With `decode` non-zero the caller passes
// plain serial and MAC and receives the plain UID; with 0 the caller passes
// and receives stored forms. SerialNo and MAC echo the caller's texts.
// 0 when a record matched, else -1.
int license_db_query(std::string& out, sqlite3* db, const char* serial, const char* mac,
                     int decode);

// Appends every record as a JSON array of [serial, MAC, UID] string triples,
// in table order, "[]" for an empty table: plain texts with `decode` non-zero,
// stored forms with 0. Always returns 1.
int license_db_queryall(std::string& out, sqlite3* db, int decode);
// The same, into a block text: a listing of the whole fleet held once.
int license_db_queryall(block_text& out, sqlite3* db, int decode);

// Size of the result buffer of license_db_queryField: a field of at most 255
// characters and its terminator.
inline constexpr std::size_t kLicenseFieldSize = 256;

// Reads column `column` of the record (serial, mac), stored forms, into
// `result` (cut to 255 characters; a NULL column gives ""). Only the columns
// of licensetb are accepted (SerialNo, MAC, UID, SN); the name is never
// spliced into SQL as given. 0 when a record matched. -1 when none did, the
// buffer then left as it was; -1 with "" in the buffer for an unknown column
// or a statement that cannot be prepared.
int license_db_queryField(char (&result)[kLicenseFieldSize], sqlite3* db, const char* serial,
                          const char* mac, const char* column);

// Whether the table can be read: a read of one row of licensetb. 0 when it
// can, -1 with SQLite's message in `error` otherwise (or "no database" for a
// null handle).
int license_db_check(sqlite3* db, std::string& error);

// The number of records in licensetb, or -1 with SQLite's message in `error`.
long long license_db_count(sqlite3* db, std::string& error);

// Holds the writes made while it is alive together, so that two records
// change together or not at all (a UID exchange must never leave two devices
// with one UID). It opens a savepoint at construction; commit() releases it.
// Without a successful commit, at destruction or when the release fails,
// every write made since is undone. Nests inside an open transaction.
class license_db_savepoint {
 public:
  explicit license_db_savepoint(sqlite3* db);
  ~license_db_savepoint();
  license_db_savepoint(const license_db_savepoint&) = delete;
  license_db_savepoint& operator=(const license_db_savepoint&) = delete;

  // True while the savepoint is open and its writes can still be kept.
  bool open() const { return open_; }
  // Makes the writes permanent (or part of the enclosing transaction). False
  // when the savepoint never opened or could not be released; the writes are
  // then undone.
  bool commit();
  // Undoes the writes made since construction and closes the savepoint.
  void rollback();

 private:
  sqlite3* db_;       // not owned
  bool outermost_;    // no transaction was open when the savepoint began
  bool open_ = false; // SAVEPOINT succeeded and neither commit nor rollback ran yet
};
