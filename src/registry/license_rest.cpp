#include "registry/license_rest.h"

#include <minIni.h>

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <chrono>

#include <boost/asio/post.hpp>

#include "cipher/cipher.h"
#include "registry/license_changes.h"
#include "registry/license_db.h"
#include "registry/record_listing.h"
#include "registry/rest_support.h"
#include "runtime/config.h"
#include "runtime/guard.h"
#include "runtime/json_text.h"
#include "runtime/main_loop.h"
#include "runtime/metrics.h"
#include "runtime/netlib.h"
#include "runtime/owned_files.h"

using registry_detail::kFieldSize;
using registry_detail::kRestSource;
using registry_detail::read_field;

namespace {

constexpr std::size_t kFileNameSize = 128;
constexpr std::size_t kTypeSize = 4;
// An import value of exactly this length is already an AES text.
constexpr std::size_t kAesTextLength = 44;

constexpr std::string_view kParameterError = "\"Parameter error\"";
constexpr std::string_view kDatabaseFailed = "\"SQLite DataBase failed\"";

// The stored form is asked for with a "Type" starting with '0'; every other
// value, or none, means plain texts. Returns the decode flag of the store.
int decode_flag(std::string_view params) {
  char type[kTypeSize];
  return read_field(params, "Type", type) && type[0] == '0' ? 0 : 1;
}

// An import file is named by a plain file name and read from the working
// directory. A caller cannot reach other directories, nor any file of the
// daemon's own (its settings, whose entries, cipher keys and archive
// password, the listing would otherwise hand out; its log, into which a
// client can have its own lines written; its database), nor anything but a
// regular file.
bool importable_name(std::string_view name) {
  constexpr std::string_view settings(kConfigFile);
  return is_plain_name(name) && name != settings.substr(settings.rfind('/') + 1) &&
         file_exist(std::string(name).c_str()) == 1 && !is_owned_file(std::string(name));
}

struct import_run {
  sqlite3* db;
  int updated = 0;      // entries written
  bool failed = false;  // a write was refused (a lock held too long, a full disk)
  // The section last enciphered: a section holds every MAC of one serial.
  std::string serial{};
  std::optional<std::string> stored_serial{};
};

// Writes one MAC=UID entry of section `serial` unless the device already
// holds exactly that UID. Always goes on with the next entry.
int import_entry(import_run& run, const char* serial, const char* mac, const char* value) {
  std::optional<std::string> uid;
  if (std::string_view(value).size() == kAesTextLength) {
    uid = value;
    convert_get_base64_text(*uid);
  } else {
    uid = AesEncrypt(value);
  }
  if (run.serial != serial || !run.stored_serial) {
    run.serial = serial;
    run.stored_serial = TeaEncrypt(serial);
  }
  const std::optional<std::string> stored_mac = TeaEncrypt(mac);
  if (!uid || !run.stored_serial || !stored_mac) return 1;

  const int rc =
      license_db_import_uid(run.db, run.stored_serial->c_str(), stored_mac->c_str(), uid->c_str());
  if (rc < 0) {
    // The file is imported whole or not at all: one refused write fails it.
    run.failed = true;
    return 0;
  }
  if (rc == 0) ++run.updated;
  return 1;
}

// minIni's browse callback: one call per key=value line, in file order.
int foreach_import_Callback(const char* section, const char* key, const char* value,
                            void* context) {
  auto* run = static_cast<import_run*>(context);
  // Nothing may be thrown through minIni's frames; an allocation failure
  // ends the daemon here as anywhere else.
  return run_or_exit([&] { return import_entry(*run, section, key, value); });
}

// Checks an import request: 0 with the file's name in `file_name`, or -1
// with the failure's data appended to `out`.
int check_import_request(std::string_view params, char (&file_name)[kFileNameSize],
                         std::string& out) {
  if (!read_field(params, "FileName", file_name)) {
    out += kParameterError;
    return -1;
  }
  if (!importable_name(file_name) || file_exist(file_name) == 0) {
    out += "\"license file (";
    json_escape_append(out, file_name);
    out += ")not found\"";
    return -1;
  }
  return 0;
}

// The processor time this thread has used, in milliseconds.
long thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Imports `file_name` into `db` in one transaction and appends the reply's
// data to `out`: 0, or -1 when the transaction could not begin, a write was
// refused or the commit failed (nothing of the file is then in the table).
int import_license_file(sqlite3* db, const char* file_name, std::string& out) {
  LOG_FROM(kRestSource, "batchUpdatelicenseFun Start....\n");
  const long started = thread_cpu_ms();
  const auto wall_start = std::chrono::steady_clock::now();

  // One transaction for the whole file: a large import would otherwise
  // pay a journal sync per device, and a crash leaves all of it or none. It
  // takes the write lock at once, waiting for another writer (the busy
  // timeout) rather than failing when its first write comes after a read.
  const int begin_rc = db != nullptr
                           ? sqlite3_exec(db, "begin immediate;", nullptr, nullptr, nullptr)
                           : SQLITE_MISUSE;
  license_db_log_busy(db, begin_rc, "begin immediate");
  const bool began = begin_rc == SQLITE_OK;
  import_run run{db};
  if (began) {
    ini_browse(foreach_import_Callback, &run, file_name);
  } else {
    // Without the transaction each write would commit on its own: a part
    // of the file could land in the table.
    run.failed = true;
  }
  bool committed = !run.failed;
  if (run.failed) {
    if (began && sqlite3_get_autocommit(db) == 0) {
      sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
    }
  } else if (const int commit_rc =
                 db != nullptr ? sqlite3_exec(db, "commit;", nullptr, nullptr, nullptr) : SQLITE_OK;
             commit_rc != SQLITE_OK && began) {
    license_db_log_busy(db, commit_rc, "commit");
    // The import's writes are not in the file: the commit could not
    // complete (another process holds a lock, the disk is full) or SQLite
    // already rolled the transaction back. Left open, the transaction would
    // also swallow every later write on this connection; it is ended and the
    // import reported as failed.
    if (sqlite3_get_autocommit(db) == 0) {
      sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr);
    }
    committed = false;
  }

  const int elapsed = static_cast<int>(thread_cpu_ms() - started);
  LOG_FROM(kRestSource, "batchUpdatelicenseFun Exit, Update Data : %d, Time : %d ms\n",
           run.updated, elapsed);
  metric_observe(
      metric::kImportDuration,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
  if (!committed) {
    out += kDatabaseFailed;
    return -1;
  }
  out += "{\"message\":\"successfully batch Update license\",\"Update Data\":\"";
  out += std::to_string(run.updated);
  out += "\",\"usetime\":\"";
  out += std::to_string(elapsed);
  out += " ms\"}";
  return 0;
}

// Imports run one at a time: a second one waits for the first to commit
// rather than fail on its write lock. Only import threads wait on it in the
// daemon; the synchronous form (batchUpdatelicenseFun) takes it too.
std::mutex s_import_mutex;

}  // namespace

int batchUpdatelicenseFun(std::string& out, std::string_view params) {
  char file_name[kFileNameSize];
  if (check_import_request(params, file_name, out) < 0) return -1;
  std::lock_guard lock(s_import_mutex);
  const int result = import_license_file(s_ldb_handle.get(), file_name, out);
  if (result >= 0) license_table_changed();
  return result;
}

void batchUpdatelicenseInBackground(std::string_view params, rest_completion done) {
  std::string out;
  char file_name[kFileNameSize];
  if (check_import_request(params, file_name, out) < 0) {
    done(-1, std::move(out));
    return;
  }
  const char* opened = s_ldb_handle ? sqlite3_db_filename(s_ldb_handle.get(), "main") : nullptr;
  if (opened == nullptr || *opened == '\0') {
    // No file to open a second connection on (an in-memory database): the
    // import runs here, on the daemon's own connection.
    std::lock_guard lock(s_import_mutex);
    const int result = import_license_file(s_ldb_handle.get(), file_name, out);
    if (result >= 0) license_table_changed();
    done(result, std::move(out));
    return;
  }
  try {
    std::thread([db_path = std::string(opened), name = std::string(file_name),
                 done = std::move(done)]() mutable {
      run_or_exit([&] {
        std::string data;
        int result = -1;
        {
          std::lock_guard lock(s_import_mutex);
          const license_db_handle db = license_db_open(db_path.c_str());
          result = import_license_file(db.get(), name.c_str(), data);
        }
        boost::asio::post(main_io(), [done = std::move(done), result,
                                      data = std::move(data)]() mutable {
          if (result >= 0) license_table_changed();
          done(result, std::move(data));
        });
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread can be started: like every failure to get resources for
    // the daemon's own work, that ends it.
    std::exit(-1);
  }
}

int licenseQueryallFun(std::string& out, std::string_view params) {
  return license_db_queryall(out, s_ldb_handle.get(), decode_flag(params));
}

void licenseQueryallInBackground(std::string_view params, rest_completion done) {
  list_records(decode_flag(params), "", "", main_io().get_executor(),
               [done = std::move(done)](block_text listing) mutable {
                 done(1, std::move(listing));
               });
}

int licenseQueryFun(std::string& out, std::string_view params) {
  const int decode = decode_flag(params);
  char serial[kFieldSize];
  char mac[kFieldSize];
  if (!read_field(params, "SerialNo", serial) || !read_field(params, "MAC", mac)) {
    out += kParameterError;
    return -1;
  }
  return license_db_query(out, s_ldb_handle.get(), serial, mac, decode);
}

int licenseDeleteFun(std::string& out, std::string_view params) {
  char serial[kFieldSize];
  char mac[kFieldSize];
  if (!read_field(params, "SerialNo", serial) || !read_field(params, "MAC", mac)) {
    out += kParameterError;
    return -1;
  }
  const std::optional<std::string> stored_serial = TeaEncrypt(serial);
  const std::optional<std::string> stored_mac = TeaEncrypt(mac);
  if (!stored_serial || !stored_mac) {
    out += kParameterError;
    return -1;
  }
  const int result =
      license_db_delete(out, s_ldb_handle.get(), stored_serial->c_str(), stored_mac->c_str());
  if (result >= 0) license_table_changed();
  return result;
}
