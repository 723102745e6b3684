// The query plans of the statements the identity store runs: a device is
// found through the index on (SerialNo, MAC, UID), and only the full listing
// reads the whole table.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/license_db.h"
#include "registry_fixture.h"

namespace quenlix::test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The one statement that must read every row.
constexpr const char* kListing = "SELECT SerialNo,MAC,UID FROM licensetb NOT INDEXED;";

int record_statement(unsigned, void* context, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql != nullptr) static_cast<std::set<std::string>*>(context)->insert(sql);
  return 0;
}

class QueryPlan : public RegistryTest {
 protected:
  // The texts of every statement the store's operations run on the
  // daemon's connection, each operation taken along each of its ways.
  std::set<std::string> statements_run() {
    std::set<std::string> run;
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, record_statement, &run);
    std::string out;
    char field[kLicenseFieldSize];
    CaptureStdout();
    license_db_update(out, db_, "S1", "M1", "U1");  // insert
    license_db_update(out, db_, "S1", "M1", "U2");  // update
    license_db_query(out, db_, "S1", "M1", 0);
    license_db_queryall(out, db_, 0);
    for (const char* column : {"SerialNo", "MAC", "UID", "SN"}) {
      license_db_queryField(field, db_, "S1", "M1", column);
    }
    {
      license_db_savepoint kept(db_);
      license_db_update(out, db_, "S2", "M2", "U2");
      kept.commit();
    }
    {
      license_db_savepoint undone(db_);
      license_db_update(out, db_, "S3", "M3", "U3");
    }
    license_db_delete(out, db_, "S1", "M1");
    GetCapturedStdout();
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    return run;
  }

  // The detail lines of the statement's query plan.
  std::vector<std::string> plan_of(const std::string& sql) {
    std::vector<std::string> details;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &statement,
                                 nullptr),
              SQLITE_OK)
        << sql;
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      details.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
    }
    sqlite3_finalize(statement);
    return details;
  }
};

TEST_F(QueryPlan, OnlyTheListingScansTheTableAndEveryLookupUsesTheIndex) {
  const std::set<std::string> run = statements_run();
  // Lookup of the pair, update, insert, delete, the UID query and the field
  // reads of the other three columns, the listing.
  int on_table = 0;
  for (const std::string& sql : run) {
    if (sql.find("licensetb") == std::string::npos) continue;
    ++on_table;
    const bool finds_a_pair = sql.find("WHERE SerialNo") != std::string::npos;
    bool searched = false;
    for (const std::string& detail : plan_of(sql)) {
      const bool scans = detail.rfind("SCAN licensetb", 0) == 0;
      EXPECT_TRUE(!scans || sql == kListing) << sql << ": " << detail;
      // "USING INDEX" or, where the index holds every column read,
      // "USING COVERING INDEX".
      if (detail.find("INDEX licensetb_serial_mac_uid (SerialNo=? AND MAC=?)") !=
          std::string::npos) {
        searched = true;
      }
    }
    EXPECT_EQ(searched, finds_a_pair) << sql;
  }
  EXPECT_EQ(on_table, 9);
  EXPECT_EQ(run.count(kListing), 1u);
}

}  // namespace
}  // namespace quenlix::test
