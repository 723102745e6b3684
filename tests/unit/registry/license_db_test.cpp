// The identity table store: its five operations, their texts and results,
// and the savepoint that keeps an exchange whole.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "registry/license_db.h"
#include "runtime/logger.h"
#include "registry_fixture.h"

namespace quenlix::test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The store prints this line for a lookup whether or not a record is found, so the tests compare
// the whole captured output with it, newline included.
constexpr const char* kQueryLine = "====>>>> SELECT UID FROM licensetb WHERE SerialNo=? AND MAC=?;\n";
// Printed once per listing call, also for an empty table: two calls must give this line twice.
constexpr const char* kQueryAllLine = "====>>>> SELECT SerialNo,MAC,UID FROM licensetb;\n";

// The tests work on the connection in s_ldb_handle, and db_ is a raw pointer taken from it. A test
// that resets the handle leaves db_ pointing at a closed connection until it assigns db_ again
// from the new handle.
class LicenseDb : public RegistryTest {
 protected:
  // Calls every operation of the store once, on the record (S, M).
  void run_every_operation() {
    // The texts pile up here and the results are dropped: callers want only the side effect, that
    // the statements behind each operation have been prepared and used. A caller must not hold a
    // stdout capture of its own, because googletest allows one at a time.
    std::string out;
    char field[kLicenseFieldSize];
    CaptureStdout();
    // This takes the update path only if the caller has stored (S, M) beforehand; on a table
    // without that pair it would insert.
    license_db_update(out, db_, "S", "M", "U");     // the update of an existing pair
    license_db_update(out, db_, "S9", "M9", "U9");  // an insert
    // Removes the pair inserted just above, so a run leaves the number of rows as it found it and
    // can be repeated. Tests that count rows afterwards depend on this.
    license_db_delete(out, db_, "S9", "M9");
    license_db_query(out, db_, "S", "M", 0);
    license_db_queryall(out, db_, 0);
    // SQL cannot bind a column name as a parameter, so each column is read once to cover whatever
    // statement belongs to it.
    for (const char* column : {"SerialNo", "MAC", "UID", "SN"}) {
      license_db_queryField(field, db_, "S", "M", column);
    }
    GetCapturedStdout();
  }

  // Walks SQLite's own list of the statements on this connection that have not been finalized; a
  // null argument asks for the first and a null result ends the list. Idle and running statements
  // both count, so a statement prepared again without releasing the old one shows up as growth.
  int statement_count() const {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
      ++count;
    }
    return count;
  }
  // Counts statements that were stepped but have neither run to completion nor been reset, such as
  // a SELECT abandoned after its first row.
  int running_statement_count() const {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
      if (sqlite3_stmt_busy(s)) ++count;
    }
    return count;
  }

  // The value of PRAGMA `name` on the daemon's connection, as text.
  std::string pragma_value(const std::string& name) const {
    return first_text("PRAGMA " + name + ";");
  }
  // The CREATE statement of index `name`; "" when there is none.
  std::string index_sql(const std::string& name) const {
    // SQLite keeps the text of each CREATE INDEX in sqlite_master, so comparing it checks the
    // columns, their order and the absence of UNIQUE in one go.
    return first_text("SELECT sql FROM sqlite_master WHERE type='index' AND name='" + name + "';");
  }
  // Gives the first column of the first row. A statement that does not prepare, a result without
  // rows and a NULL value all come back as the same empty text, so a caller cannot tell them
  // apart.
  std::string first_text(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    // The order of the conditions matters: stepping needs a prepared statement, and a column can
    // be read only while the statement stands on a row.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    // The text belongs to the statement, so it is copied into value before this call. Finalizing
    // also keeps the helper's statement out of statement_count() and ends its read; on a null
    // statement it does nothing.
    sqlite3_finalize(statement);
    return value;
  }
};

TEST_F(LicenseDb, OpenCreatesTheTableAndReopeningKeepsItsRows) {
  add_stored("s", "m", "u");
  // Closes the first connection before the second opens, so the row can only come from the file.
  s_ldb_handle.reset();
  s_ldb_handle = license_db_open(db_path().c_str());
  ASSERT_TRUE(s_ldb_handle);
  db_ = s_ldb_handle.get();
  EXPECT_EQ(row_count(), 1);
  // New rows leave SN at its default.
  exec("INSERT INTO licensetb (UID,SerialNo,MAC) VALUES ('u2','s2','m2');");
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT SN FROM licensetb WHERE SerialNo='s2'", -1, &statement,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // EXPECT_STREQ fails on a null pointer, so a column left NULL would be caught here as well.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "");
  sqlite3_finalize(statement);
}

TEST_F(LicenseDb, OpenOfAPathThatCannotHoldADatabaseGivesNoHandle) {
  CaptureStdout();
  // The path is that of the scratch directory itself, which SQLite cannot open as a database file.
  EXPECT_FALSE(license_db_open(scratch_.path().c_str()));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(GetCapturedStdout().rfind("SQLITE CMD: ", 0), 0u);
}

TEST_F(LicenseDb, UpdateInsertsANewPairThenUpdatesIt) {
  struct step {
    const char* uid;
    int result;
    const char* text;
  };
  // The steps build on one another in a single table: the first finds no pair and inserts, the
  // second and third find it and update. Repeating U1 must still report an update, not a failure
  // for want of a change.
  const step steps[] = {
      {"U1", 0, R"({"SerialNo":"S1","message":"successfully insert"})"},
      {"U1", 0, R"({"SerialNo":"S1","message":"successfully update"})"},  // same UID again
      {"U2", 0, R"({"SerialNo":"S1","message":"successfully update"})"},
  };
  for (const step& s : steps) {
    std::string out;
    EXPECT_EQ(license_db_update(out, db_, "S1", "M1", s.uid), s.result) << s.uid;
    EXPECT_EQ(out, s.text) << s.uid;
    EXPECT_EQ(stored_uid_of("S1", "M1"), s.uid);
    EXPECT_EQ(row_count(), 1);
  }
  // The pair is the key: another MAC of the same serial is a second record.
  std::string out;
  EXPECT_EQ(license_db_update(out, db_, "S1", "M2", "U3"), 0);
  EXPECT_EQ(out, R"({"SerialNo":"S1","message":"successfully insert"})");
  EXPECT_EQ(row_count(), 2);
  // The second record must not touch the first, which still holds the UID of the last step above.
  EXPECT_EQ(stored_uid_of("S1", "M1"), "U2");
}

TEST_F(LicenseDb, OperationsAppendToTheirOutputWithoutClearingIt) {
  std::string out = "before:";
  license_db_update(out, db_, "S1", "M1", "U1");
  EXPECT_EQ(out, R"(before:{"SerialNo":"S1","message":"successfully insert"})");
  out = "before:";
  license_db_queryall(out, db_, 0);
  EXPECT_EQ(out, R"(before:[["S1","M1","U1"]])");
}

TEST_F(LicenseDb, ValuesPlacedInJsonTextsAreEscaped) {
  std::string out;
  // The serial is the four characters S, quote, 1, backslash. Escaping doubles up the last and
  // prefixes the quote, giving six characters in the reply, and the line break in the UID is
  // listed as a backslash and an n.
  license_db_update(out, db_, "S\"1\\", "M1", "U\n1");
  EXPECT_EQ(out, R"({"SerialNo":"S\"1\\","message":"successfully insert"})");
  out.clear();
  license_db_queryall(out, db_, 0);
  EXPECT_EQ(out, R"([["S\"1\\","M1","U\n1"]])");
}

TEST_F(LicenseDb, WritesTheDatabaseRefusesReportTheirFailure) {
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON licensetb BEGIN SELECT RAISE(ABORT, 'no'); END;");
  std::string out;
  EXPECT_EQ(license_db_update(out, db_, "S1", "M1", "U1"), -4);
  EXPECT_EQ(out, "\"Insert failed\"");

  // The trigger aborts every insert into the table, so it has to go before a row can be stored for
  // the update cases.
  exec("DROP TRIGGER refuse_insert;");
  add_stored("S1", "M1", "U1");
  // An aborted update and one that changes no row both fail.
  for (const char* action : {"SELECT RAISE(ABORT, 'no')", "SELECT RAISE(IGNORE)"}) {
    exec(std::string("CREATE TRIGGER refuse_update BEFORE UPDATE ON licensetb BEGIN ") + action +
         "; END;");
    out.clear();
    EXPECT_EQ(license_db_update(out, db_, "S1", "M1", "U2"), -3) << action;
    EXPECT_EQ(out, "\"Update failed\"") << action;
    EXPECT_EQ(stored_uid_of("S1", "M1"), "U1");
    // The next round creates a trigger of the same name, which would fail if this one were still
    // there.
    exec("DROP TRIGGER refuse_update;");
  }
}

// Without the table no statement can be prepared; every operation says so
// in its own way.
TEST_F(LicenseDb, OperationsOnAMissingTableFailWithTheirTexts) {
  exec("DROP TABLE licensetb;");
  std::string out;
  EXPECT_EQ(license_db_update(out, db_, "S", "M", "U"), -1);
  EXPECT_EQ(out, "\"SQLite license_db DataBase failed\"");
  out.clear();
  EXPECT_EQ(license_db_delete(out, db_, "S", "M"), -1);
  EXPECT_EQ(out, "\"SQLite DataBase failed\"");
  out.clear();
  EXPECT_EQ(license_db_query(out, db_, "S", "M", 0), -1);
  EXPECT_EQ(out, "[]");
  out.clear();
  // The listing returns 1 and an empty array here, exactly as for an empty table; its result does
  // not reveal the failure.
  EXPECT_EQ(license_db_queryall(out, db_, 1), 1);
  EXPECT_EQ(out, "[]");
  // The marker shows whether a call writes to the buffer. A failed preparation does, whereas a
  // record that is not found leaves the buffer alone.
  char field[kLicenseFieldSize] = "untouched";
  EXPECT_EQ(license_db_queryField(field, db_, "S", "M", "UID"), -1);
  EXPECT_STREQ(field, "");
}

TEST_F(LicenseDb, OperationsWithoutADatabaseFailLikeUnpreparedStatements) {
  // Not cleared between the calls, so the expected text at the end is the three replies run
  // together.
  std::string out;
  EXPECT_EQ(license_db_update(out, nullptr, "S", "M", "U"), -1);
  EXPECT_EQ(license_db_delete(out, nullptr, "S", "M"), -1);
  EXPECT_EQ(license_db_queryall(out, nullptr, 0), 1);
  EXPECT_EQ(out, "\"SQLite license_db DataBase failed\"\"SQLite DataBase failed\"[]");
}

TEST_F(LicenseDb, DeleteRemovesOnlyTheGivenPairAndPrintsItsOutcome) {
  add_stored("S1", "M1", "U1");
  add_stored("S1", "M2", "U2");
  struct step {
    const char* mac;
    int result;
    const char* text;
    const char* printed;
  };
  // The printed line holds the step's result and the number of rows removed. 101 is SQLITE_DONE,
  // which a DELETE returns even when nothing matched, so only the count separates success from -2.
  // The order of the cases matters: the second needs the first to have removed M1.
  const step steps[] = {
      {"M1", 0, "\"successfully deleted\"", "===>>>> 101 1 \n"},
      {"M1", -2, "\"Delete failed\"", "===>>>> 101 0 \n"},  // already gone
      {"M9", -2, "\"Delete failed\"", "===>>>> 101 0 \n"},  // never there
  };
  for (const step& s : steps) {
    std::string out;
    CaptureStdout();
    EXPECT_EQ(license_db_delete(out, db_, "S1", s.mac), s.result) << s.mac;
    EXPECT_EQ(GetCapturedStdout(), s.printed) << s.mac;
    EXPECT_EQ(out, s.text) << s.mac;
  }
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(stored_uid_of("S1", "M2"), "U2");
}

TEST_F(LicenseDb, QueryFindsADeviceByPlainOrStoredFields) {
  add_device("2000100000001", "00:11:22:33:44:55", "ABCDEFGHIJKLMNOPQRST");
  const std::string serial = tea("2000100000001");
  const std::string mac = tea("00:11:22:33:44:55");
  struct query_case {
    const char* name;
    std::string serial;
    std::string mac;
    int decode;
    int result;
    std::string text;
  };
  // With decode 1 the arguments are plain texts and the reply is plain; with decode 0 they are
  // compared with the table as given and the stored forms come back. The two mixed cases show that
  // neither form is accepted in place of the other.
  const query_case cases[] = {
      {"plain", "2000100000001", "00:11:22:33:44:55", 1, 0,
       R"([{"SerialNo":"2000100000001","MAC":"00:11:22:33:44:55","UID":"ABCDEFGHIJKLMNOPQRST"}])"},
      {"stored", serial, mac, 0, 0,
       R"([{"SerialNo":")" + serial + R"(","MAC":")" + mac + R"(","UID":")" +
           aes("ABCDEFGHIJKLMNOPQRST") + R"("}])"},
      {"plain texts as stored forms", "2000100000001", "00:11:22:33:44:55", 0, -1, "[]"},
      {"stored forms as plain texts", serial, mac, 1, -1, "[]"},
      {"unknown MAC", "2000100000001", "00:11:22:33:44:56", 1, -1, "[]"},
      {"empty", "", "", 1, -1, "[]"},
  };
  for (const query_case& c : cases) {
    std::string out;
    CaptureStdout();
    EXPECT_EQ(license_db_query(out, db_, c.serial.c_str(), c.mac.c_str(), c.decode), c.result)
        << c.name;
    EXPECT_EQ(GetCapturedStdout(), kQueryLine) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST_F(LicenseDb, QueryOfAStoredUidThatDoesNotDecipherGivesAnEmptyUid) {
  add_stored(tea("2000100000001"), tea("00:11:22:33:44:55"), "");
  std::string out;
  EXPECT_EQ(license_db_query(out, db_, "2000100000001", "00:11:22:33:44:55", 1), 0);
  EXPECT_EQ(out, R"([{"SerialNo":"2000100000001","MAC":"00:11:22:33:44:55","UID":""}])");
}

TEST_F(LicenseDb, QueryallListsEveryRecordInTableOrder) {
  std::string out;
  CaptureStdout();
  // An empty table gives 1 in both modes, and out is not cleared in between, hence the two arrays
  // side by side.
  EXPECT_EQ(license_db_queryall(out, db_, 1), 1);
  EXPECT_EQ(license_db_queryall(out, db_, 0), 1);
  EXPECT_EQ(GetCapturedStdout(), std::string(kQueryAllLine) + kQueryAllLine);
  EXPECT_EQ(out, "[][]");

  add_device("2000100000001", "00:11:22:33:44:01", "ABCDEFGHIJKLMNOPQRS1");
  add_device("2000100000002", "00:11:22:33:44:02", "ABCDEFGHIJKLMNOPQRS2");
  out.clear();
  EXPECT_EQ(license_db_queryall(out, db_, 1), 1);
  EXPECT_EQ(out,
            R"([["2000100000001","00:11:22:33:44:01","ABCDEFGHIJKLMNOPQRS1"],)"
            R"(["2000100000002","00:11:22:33:44:02","ABCDEFGHIJKLMNOPQRS2"]])");
  out.clear();
  EXPECT_EQ(license_db_queryall(out, db_, 0), 1);
  EXPECT_EQ(out, "[[\"" + tea("2000100000001") + "\",\"" + tea("00:11:22:33:44:01") + "\",\"" +
                     aes("ABCDEFGHIJKLMNOPQRS1") + "\"],[\"" + tea("2000100000002") + "\",\"" +
                     tea("00:11:22:33:44:02") + "\",\"" + aes("ABCDEFGHIJKLMNOPQRS2") + "\"]]");

  // Added against the order of the index, listed in the order added.
  exec("DELETE FROM licensetb;");
  // The query names no order, and an index on SerialNo, MAC and UID holds every column it reads,
  // so SQLite could answer from that index alone and give S1, S2, S3. The expected S3, S1, S2
  // holds only while the table itself is scanned.
  add_stored("S3", "M3", "U3");
  add_stored("S1", "M1", "U1");
  add_stored("S2", "M2", "U2");
  out.clear();
  EXPECT_EQ(license_db_queryall(out, db_, 0), 1);
  EXPECT_EQ(out, R"([["S3","M3","U3"],["S1","M1","U1"],["S2","M2","U2"]])");
}

TEST_F(LicenseDb, QueryFieldReadsTheColumnOfAMatchingRecord) {
  add_stored("S1", "M1", "U1");
  exec("UPDATE licensetb SET SN='N1';");
  struct field_case {
    const char* column;
    const char* value;
  };
  const field_case cases[] = {{"UID", "U1"}, {"SerialNo", "S1"}, {"MAC", "M1"}, {"SN", "N1"}};
  for (const field_case& c : cases) {
    char field[kLicenseFieldSize] = "untouched";
    EXPECT_EQ(license_db_queryField(field, db_, "S1", "M1", c.column), 0) << c.column;
    EXPECT_STREQ(field, c.value) << c.column;
  }
}

TEST_F(LicenseDb, QueryFieldOfAMissingRecordLeavesTheBufferAsItWas) {
  add_stored("S1", "M1", "U1");
  char field[kLicenseFieldSize] = "untouched";
  // The result is -1, as for a failed preparation, but the old content stays. Callers have to
  // check the result before they use the buffer.
  EXPECT_EQ(license_db_queryField(field, db_, "S1", "M2", "UID"), -1);
  EXPECT_STREQ(field, "untouched");
}

TEST_F(LicenseDb, QueryFieldCutsALongValueTo255Characters) {
  const std::string long_uid(300, 'u');
  add_stored("S1", "M1", long_uid);
  char field[kLicenseFieldSize];
  // Of 300 characters the first 255 come back, terminated, and the result is still 0: the caller
  // is not told that the value was cut.
  EXPECT_EQ(license_db_queryField(field, db_, "S1", "M1", "UID"), 0);
  EXPECT_EQ(std::string(field), long_uid.substr(0, 255));
}

TEST_F(LicenseDb, QueryFieldRefusesColumnsThatAreNotThoseOfTheTable) {
  add_stored("S1", "M1", "U1");
  // Several of these, such as "*", "1" and "UID,MAC", would form a valid SELECT if pasted into the
  // statement, so waiting for the preparation to fail would not refuse them. The name has to be
  // checked against the table's columns first.
  for (const char* column :
       {"UID FROM licensetb; DROP TABLE licensetb; --", "UID,MAC", "*", "1", "Password", ""}) {
    char field[kLicenseFieldSize] = "untouched";
    EXPECT_EQ(license_db_queryField(field, db_, "S1", "M1", column), -1) << column;
    EXPECT_STREQ(field, "") << column;
  }
  EXPECT_EQ(row_count(), 1);
}

TEST_F(LicenseDb, SavepointKeepsItsWritesOnlyWhenCommitted) {
  std::string out;
  {
    // Leaves its scope without a commit, so its destructor undoes the insert.
    license_db_savepoint undone(db_);
    ASSERT_TRUE(undone.open());
    license_db_update(out, db_, "S1", "M1", "U1");
  }
  EXPECT_EQ(row_count(), 0);
  {
    license_db_savepoint kept(db_);
    license_db_update(out, db_, "S1", "M1", "U1");
    EXPECT_TRUE(kept.commit());
  }
  EXPECT_EQ(row_count(), 1);
  // Non-zero means that no transaction is open: outside a transaction the savepoint starts one,
  // and the commit has to end it too.
  EXPECT_NE(sqlite3_get_autocommit(db_), 0);
}

// A commit hook that returns non-zero makes SQLite turn the COMMIT into a ROLLBACK.
int refuse_savepoint_commit(void*) { return 1; }

// A commit SQLite turns into a rollback stands for every commit that cannot
// complete (a full disk, an I/O error); a reader on another connection no
// longer keeps a commit from completing (see below).
TEST_F(LicenseDb, SavepointWhoseCommitFailsUndoesItsWritesAndEndsTheTransaction) {
  add_stored("S1", "M1", "U1");
  {
    sqlite3_commit_hook(db_, refuse_savepoint_commit, nullptr);
    license_db_savepoint exchange(db_);
    std::string out;
    // The write itself succeeds, since it is only pending inside the savepoint; the refusal comes
    // to light at commit(), so that result must be checked too.
    EXPECT_EQ(license_db_update(out, db_, "S1", "M1", "U2"), 0);
    EXPECT_FALSE(exchange.commit());
    // Taken off while exchange is still in scope, so that neither its destructor nor a later write
    // meets the hook.
    sqlite3_commit_hook(db_, nullptr, nullptr);
  }
  EXPECT_NE(sqlite3_get_autocommit(db_), 0);
  EXPECT_EQ(stored_uid_of("S1", "M1"), "U1");
}

TEST_F(LicenseDb, AReaderOnAnotherConnectionDoesNotKeepAWriteFromCommitting) {
  add_stored("S1", "M1", "U1");
  reader_lock reader(db_path());  // as an operator's backup reading the file
  ASSERT_TRUE(reader.held());
  // Declared after reader and so destroyed before it: the read lock is held through the whole
  // exchange, commit included.
  license_db_savepoint exchange(db_);
  std::string out;
  EXPECT_EQ(license_db_update(out, db_, "S1", "M1", "U2"), 0);
  EXPECT_TRUE(exchange.commit());
  EXPECT_EQ(stored_uid_of("S1", "M1"), "U2");
}

// A write that another process's lock kept out fails as before, and the log
// says why: the database was busy, not the record missing.
TEST_F(LicenseDb, WriteRefusedByAnotherConnectionsLockIsLoggedAsBusy) {
  add_stored("S1", "M1", "U1");
  const std::string log = scratch_.file("busy.log");
  ASSERT_EQ(logger_initFileLogger(log.c_str(), 0, 0), 1);
  logeger_option(0);
  std::string out;
  {
    writer_lock other(db_path(), db_);
    ASSERT_TRUE(other.held());
    CaptureStdout();
    // The same -2 and text as for a missing record, so only the log tells the two apart.
    EXPECT_EQ(license_db_delete(out, db_, "S1", "M1"), -2);
    GetCapturedStdout();
  }
  // Lines may still be waiting in the logger, so it is flushed before the file is read, and it is
  // reset only after that, to keep later tests from logging into this file.
  logger_flush();
  const std::string logged = read_text(log);
  logger_reset_for_test();
  EXPECT_EQ(out, "\"Delete failed\"");
  EXPECT_EQ(logged,
            "SQLITE_BUSY: DELETE FROM licensetb WHERE SerialNo=? AND MAC=?;: database is locked "
            "(the database was held by another connection for 5000 ms)\n");
  EXPECT_EQ(stored_uid_of("S1", "M1"), "U1");
}

// The settings a daemon sharing its file needs, read back from the
// connection: any other value is a fault (an exclusive lock would shut the
// operator's sqlite3 CLI out; no busy timeout makes its backup fail writes).
TEST_F(LicenseDb, OpenSetsTheConnectionUpToShareTheFile) {
  struct setting {
    const char* pragma;
    std::string value;
  };
  // SQLite reports these settings as text. A negative cache_size is an amount of memory in KiB,
  // where a positive one would be a number of pages, hence the minus sign.
  const setting settings[] = {
      {"journal_mode", "wal"},
      {"locking_mode", "normal"},
      {"synchronous", "1"},  // NORMAL
      {"busy_timeout", std::to_string(kLicenseBusyTimeoutMs)},
      {"cache_size", "-" + std::to_string(kLicenseCacheKiB)},
  };
  for (const setting& s : settings) {
    EXPECT_EQ(pragma_value(s.pragma), s.value) << s.pragma;
  }
}

// Databases of older daemons: one without an index, one with the index on
// the pair alone. Both hold a pair twice, which must not keep them from
// opening.
TEST_F(LicenseDb, OpenGivesAnOlderDatabaseTheIndexAndDropsThePairOnlyOne) {
  const char* const older_indexes[] = {
      "",
      "CREATE INDEX licensetb_serial_mac ON licensetb(SerialNo, MAC);",
  };
  int n = 0;
  for (const char* older_index : older_indexes) {
    s_ldb_handle.reset();
    // Each round gets a file of its own, old0.db and then old1.db, so the second does not start
    // from a database already brought up to date.
    const std::string old_path = scratch_.file("old" + std::to_string(n++) + ".db");
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(old_path.c_str(), &raw), SQLITE_OK);
      // Takes ownership of raw and closes it at the end of this block, before the store opens the
      // same file.
      const license_db_handle old(raw);
      // The pair (S2, M2) appears with both U2 and U3, so a UNIQUE index on the pair could not be
      // built over these rows.
      const std::string schema =
          std::string("CREATE TABLE licensetb(SerialNo TEXT(32) DEFAULT '', MAC TEXT(32) "
                      "DEFAULT '', UID TEXT(64) DEFAULT '', SN TEXT(32) DEFAULT '');"
                      "INSERT INTO licensetb (SerialNo,MAC,UID) VALUES "
                      "('S1','M1','U1'),('S2','M2','U2'),('S2','M2','U3');") +
          older_index;
      ASSERT_EQ(sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    s_ldb_handle = license_db_open(old_path.c_str());
    ASSERT_TRUE(s_ldb_handle) << older_index;
    db_ = s_ldb_handle.get();
    EXPECT_EQ(index_sql("licensetb_serial_mac_uid"),
              "CREATE INDEX licensetb_serial_mac_uid ON licensetb(SerialNo, MAC, UID)")
        << older_index;
    EXPECT_EQ(index_sql("licensetb_serial_mac"), "") << older_index;
    // All three rows remain: the repeated pair is kept, not merged.
    EXPECT_EQ(row_count(), 3) << older_index;
    char field[kLicenseFieldSize];
    EXPECT_EQ(license_db_queryField(field, db_, "S1", "M1", "UID"), 0) << older_index;
    EXPECT_STREQ(field, "U1") << older_index;
  }
}

// Statements stay prepared after their first use; when the schema they were
// made for is gone, each operation fails as if it could not prepare them.
TEST_F(LicenseDb, CachedStatementsOfADroppedTableFailWithTheirTexts) {
  add_stored("S", "M", "U");
  run_every_operation();
  exec("DROP TABLE licensetb;");
  std::string out;
  // SQLite prepares a cached statement again when the schema has changed, so the missing table may
  // show up only at the step. The result must still be -1, not the -3 or -4 of a write refused at
  // its step.
  EXPECT_EQ(license_db_update(out, db_, "S", "M", "U"), -1);
  EXPECT_EQ(out, "\"SQLite license_db DataBase failed\"");
  out.clear();
  CaptureStdout();
  EXPECT_EQ(license_db_delete(out, db_, "S", "M"), -1);
  EXPECT_EQ(GetCapturedStdout(), "");  // no step outcome: nothing was stepped
  EXPECT_EQ(out, "\"SQLite DataBase failed\"");
  out.clear();
  EXPECT_EQ(license_db_query(out, db_, "S", "M", 0), -1);
  EXPECT_EQ(out, "[]");
  out.clear();
  EXPECT_EQ(license_db_queryall(out, db_, 1), 1);
  EXPECT_EQ(out, "[]");
  char field[kLicenseFieldSize] = "untouched";
  EXPECT_EQ(license_db_queryField(field, db_, "S", "M", "UID"), -1);
  EXPECT_STREQ(field, "");

  // The table made again, the operations work again.
  exec("CREATE TABLE licensetb(SerialNo TEXT(32) DEFAULT '', MAC TEXT(32) DEFAULT '', UID "
       "TEXT(64) DEFAULT '', SN TEXT(32) DEFAULT '');");
  out.clear();
  // The new table has no rows, so this call inserts, and the read after it shows that the cached
  // statements have recovered.
  EXPECT_EQ(license_db_update(out, db_, "S", "M", "U"), 0);
  EXPECT_EQ(license_db_queryField(field, db_, "S", "M", "UID"), 0);
  EXPECT_STREQ(field, "U");
}

TEST_F(LicenseDb, StatementsArePreparedOncePerConnectionAndResetAfterEachUse) {
  // With the pair present, the helper's first update really updates and its second inserts, so
  // both paths have their statements prepared before the count is taken.
  add_stored("S", "M", "U");
  run_every_operation();
  const int prepared = statement_count();
  // Without this check, a store that finalized its statements after each call would pass the
  // rounds below with zero equal to zero.
  EXPECT_GT(prepared, 0);
  for (int round = 0; round < 3; ++round) {
    run_every_operation();
    EXPECT_EQ(statement_count(), prepared) << round;
    // None left mid-way: it would keep a read transaction (and the caller's
    // texts) after the call.
    EXPECT_EQ(running_statement_count(), 0) << round;
  }
}

// A second connection, opened and used on a thread of its own as the import
// does, keeps statements of its own and leaves the first one's working.
TEST_F(LicenseDb, ASecondConnectionOnAnotherThreadWorksBesideTheFirst) {
  add_stored("S", "M", "U");
  run_every_operation();
  int written = 0;
  // The lambda writes to written by reference without a lock; that is sound because the main
  // thread reads it only after join().
  std::thread importer([&] {
    const license_db_handle second = license_db_open(db_path().c_str());
    if (!second) return;
    // Declared after second, so it is destroyed first, while the connection it refers to is still
    // open.
    license_db_savepoint batch(second.get());
    for (const char* serial : {"S1", "S2", "S3"}) {
      std::string out;
      if (license_db_update(out, second.get(), serial, "M", "U") == 0) ++written;
    }
    // Three updates can succeed and still be lost at the commit; -1 keeps that apart from a count
    // of writes.
    if (!batch.commit()) written = -1;
  });
  importer.join();
  EXPECT_EQ(written, 3);
  // The three imported rows and the one stored at the start; the helper's own insert has already
  // been deleted.
  EXPECT_EQ(row_count(), 4);
  std::string out;
  // The first connection sees the committed rows through the statement it prepared before they
  // existed.
  EXPECT_EQ(license_db_query(out, db_, "S2", "M", 0), 0);
  EXPECT_EQ(out, R"([{"SerialNo":"S2","MAC":"M","UID":"U"}])");
}

TEST_F(LicenseDb, SavepointInsideATransactionUndoesOnlyItsOwnWrites) {
  std::string out;
  exec("BEGIN;");
  license_db_update(out, db_, "S1", "M1", "U1");
  {
    // Nested in an open transaction, it must roll back to its own start only. A plain ROLLBACK
    // would end the outer transaction, losing S1 and leaving the COMMIT below nothing to commit.
    license_db_savepoint inner(db_);
    license_db_update(out, db_, "S2", "M2", "U2");
  }
  EXPECT_EQ(sqlite3_get_autocommit(db_), 0);  // the enclosing transaction goes on
  exec("COMMIT;");
  EXPECT_EQ(stored_uid_of("S1", "M1"), "U1");
  EXPECT_EQ(stored_uid_of("S2", "M2"), "<none>");
}

}  // namespace
}  // namespace quenlix::test
