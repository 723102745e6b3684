// What the registry's end-to-end suites share: a daemon run with the
// deployment's default cipher settings (which the tests use to make their
// devices' texts), and the rows of its database file.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "daemon_harness.h"
#include "runtime/config.h"

namespace quenlix::test {

// A daemon, not yet started, whose settings leave the ciphers at their
// defaults; the test's own cipher settings are the defaults too. `options`
// give everything else.
inline std::unique_ptr<daemon_harness> registry_daemon(harness_options options = {}) {
  ini_init("/nonexistent/quenlix.ini");
  options.quenlix_ini = "[mqtt]\nMqttServer=127.0.0.1:1883\n";
  return std::make_unique<daemon_harness>(options);
}

// The rows of licensetb in the database file `path`, read as an operator's
// sqlite3 CLI would; -1 when it cannot be read.
inline int rows_in_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM licensetb", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

}  // namespace quenlix::test
