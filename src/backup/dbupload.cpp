#include "backup/dbupload.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "backup/archive.h"
#include "backup/retention.h"
#include "backup/store_paths.h"
#include "http/form_vars.h"
#include "http/upload.h"
#include "runtime/log_escape.h"
#include "runtime/config.h"
#include "runtime/file_system.h"
#include "runtime/logger.h"
#include "runtime/metrics.h"
#include "runtime/netlib.h"
#include "runtime/startup.h"

namespace {

using quenlix::http::http_session;
using quenlix::http::request_header;
using quenlix::http::upload_handler;

// The log sources: receiving on the main thread, unpacking on its own.
constexpr const char* kReceiveLog = "http_restful_server";
constexpr const char* kUnpackLog = "netlib";

constexpr std::size_t kPathSize = 128;  // the receiving path's text, terminator included
constexpr std::size_t kVarSize = 32;
constexpr int kArchivesKept = 20;
constexpr const char* kWritten =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Written %ld of POST data to a %s file\n\n";

// Held by an unpack thread from its extraction to its catalogue write: two
// backups of one CID never write "now/", "localcms.zip.bak" or a stored name
// at once, and catalogue writes (through a copy of the whole file) never
// overlap.
std::mutex unpack_mutex;

// The unpack's bounds from the settings.
unpack_limits unpack_bounds() {
  constexpr unsigned long long kMiB = 1024ull * 1024ull;
  return {g_uConfig.max_unpacked_mib * kMiB, g_uConfig.free_reserve_mib * kMiB};
}

// The unpack threads started and not yet ended, for a stop that waits for
// them. Guarded by s_unpacks_mutex; s_unpacks_done is signalled at each end.
std::mutex s_unpacks_mutex;
std::condition_variable s_unpacks_done;
int s_unpacks_running = 0;
std::multiset<std::string> s_unpacking;  // the ".bak" path of each running unpack

// The ".bak" paths of archives being received (two uploads may write the
// same one). Main thread only.
std::multiset<std::string> s_receiving;

// Takes one entry of `path` off s_receiving.
void stop_receiving(const std::string& path) {
  const auto entry = s_receiving.find(path);
  if (entry != s_receiving.end()) s_receiving.erase(entry);
}

// True when `path` opens as a directory (links followed), as a listing of it
// would.
bool is_directory(const std::string& path) {
  return quenlix::fs().list_directory(path).has_value();
}

// The first line of the first 64 bytes of `path`, the checksum text a
// backup records; nullopt when the file cannot be opened or read.
std::optional<std::string> read_checksum(const std::string& path) {
  const std::unique_ptr<quenlix::readable_file> file = quenlix::fs().open_for_read(path);
  if (!file) return std::nullopt;
  char checksum[65] = {};
  std::size_t got = 0;
  // A checksum cut short by a read error would be recorded as the archive's
  // own: it is treated as one that cannot be read at all.
  if (file->read(checksum, 64, got)) return std::nullopt;
  checksum[got] = '\0';
  // The catalogue holds one line per key: a line break in the device's file
  // would end the value there and write the rest as lines of the catalogue
  // (another CID's section, even). The value read back is the first line
  // either way.
  checksum[std::strcspn(checksum, "\r\n")] = '\0';
  return std::string(checksum);
}

// One "/dbupload" request. Its first part is the archive: received into the
// CID's directory and, once whole, handed to an unpack thread. A later part,
// or any part of a request whose CID was refused, is not received, and its
// end answers with the failure reply.
class backup_upload final : public upload_handler {
 public:
  // `accepting` is false for a request whose CID was refused.
  backup_upload(received_backup backup, bool accepting)
      : backup_(std::move(backup)), accepting_(accepting) {}
  // A request that ends before its archive was handed on (a dropped
  // connection, a short write) leaves no partial archive behind.
  ~backup_upload() override {
    file_.close();
    if (!receiving_.empty()) {
      stop_receiving(receiving_);
      quenlix::fs().remove(receiving_);
    }
  }
  backup_upload(const backup_upload&) = delete;
  backup_upload& operator=(const backup_upload&) = delete;

  void part_begin(http_session& connection, std::string_view file_name) override {
    LOG_FROM(kReceiveLog, "[%s]\n", connection.client_key().c_str());
    if (!accepting_) return;
    accepting_ = false;

    const std::string cid_dir = kBackupStore + backup_.cid;
    if (!is_directory(cid_dir)) {
      LOG_FROM(kReceiveLog, "Create dir : %s\n", cid_dir.c_str());
      if (CreateDir(cid_dir.c_str()) != 0) {
        LOG_FROM(kReceiveLog, "canno make dir : %s", cid_dir.c_str());
      }
    }
    if (is_plain_name(file_name)) {
      const std::string stored = cid_dir + std::string(file_name);
      const std::string receiving = stored + ".bak";
      // The receiving path is a 128-byte text: a longer one is refused, not cut.
      if (receiving.size() < kPathSize) {
        backup_.stored_path = stored;
        LOG_FROM(kReceiveLog, "MG_EV_HTTP_PART_BEGIN file name : %s\n",
                 log_escape(receiving).c_str());
        LOG_FROM(kReceiveLog, "SerialNo : %s\n", log_escape(backup_.serial_no).c_str());
        file_ = upload_file::open(receiving);
        if (file_) {
          receiving_ = receiving;
          s_receiving.insert(receiving_);
        }
      }
    }
    if (!file_) LOG_FROM(kReceiveLog, "MG_EV_HTTP_PART_BEGIN file == NULL\n");
  }

  void part_data(http_session& connection, std::string_view data) override {
    if (!file_.append(data)) reply_upload_failed(connection);
  }

  // The device went away mid-way: the archive can never be whole.
  void connection_lost(http_session&) override { lost_ = true; }

  void part_end(http_session& connection) override {
    LOG_FROM(kReceiveLog, "[%s]\n", connection.client_key().c_str());
    LOG_FROM(kReceiveLog, "MG_EV_HTTP_PART_END\n");
    accepting_ = false;
    if (lost_) {
      // Nobody is there to answer, and a partial archive is nothing to
      // unpack or keep.
      file_.discard();
      return;
    }
    if (!file_) {
      // No archive is being received: the part was refused or is not the
      // request's first, or a write fell short.
      LOG_FROM(kReceiveLog, "MG_EV_HTTP_PART_END file == NULL\n");
      reply_upload_failed(connection);
      return;
    }
    // A close that fails lost the last buffered bytes: a failed upload, not a
    // success, and there is nothing whole to unpack.
    const std::optional<long> size = file_.close();
    LOG_FROM(kReceiveLog, "SerialNo : %s\n", log_escape(backup_.serial_no).c_str());
    if (!size) {
      reply_upload_failed(connection);
      return;
    }
    char reply[512];
    const int length = snprintf(reply, sizeof reply, kWritten, *size, backup_.stored_path.c_str());
    connection.send_raw(std::string(reply, static_cast<std::size_t>(length)));
    connection.close_after_send();
    stop_receiving(receiving_);
    receiving_.clear();  // the unpack thread's from here on
    db_backup_proc(std::move(backup_));
  }

 private:
  received_backup backup_;  // what the unpack thread gets
  bool accepting_;          // no part has begun and the CID was not refused
  bool lost_ = false;       // the connection broke before the body was whole
  upload_file file_;        // the archive while it is received; none otherwise
  // The file it is received into, listed in s_receiving until handed on;
  // or empty.
  std::string receiving_;
};

// Reads the request's CID and serial number. A CID names a directory of the
// store, so it must be one path component: any other refuses the request.
std::unique_ptr<upload_handler> start_upload(http_session&, const request_header& header) {
  std::string_view target(header.target().data(), header.target().size());
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  received_backup backup;
  // Read whole (no value of the query is longer than the query), so that a
  // CID too long for the store is refused rather than taken as none: its
  // archive would land in the store's root.
  std::string cid(query.size() + 1, '\0');
  const int cid_length = mg_get_http_var(query, "CID", cid.data(), cid.size());
  if (cid_length > 0) {
    cid.resize(static_cast<std::size_t>(cid_length));
    if (cid.size() >= kVarSize || !is_cid_name(cid)) {
      return std::make_unique<backup_upload>(received_backup{}, false);
    }
    backup.cid = cid + "/";
  }
  char serial[kVarSize];
  if (mg_get_http_var(query, "SerialNo", serial, sizeof serial) < 0) serial[0] = '\0';
  backup.serial_no = serial;
  return std::make_unique<backup_upload>(std::move(backup), true);
}

}  // namespace

quenlix::http::multipart_endpoint dbupload_endpoint() { return start_upload; }

void db_backup_proc(received_backup backup) {
  const std::string receiving = backup.stored_path + ".bak";
  {
    std::lock_guard lock(s_unpacks_mutex);
    ++s_unpacks_running;
    s_unpacking.insert(receiving);
  }
  try {
    std::thread([backup = std::move(backup), receiving]() mutable {
      Thread_db_backup_proc(std::move(backup));
      std::lock_guard lock(s_unpacks_mutex);
      --s_unpacks_running;
      s_unpacking.erase(s_unpacking.find(receiving));
      s_unpacks_done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    LOG_FROM(kReceiveLog, "error in create Thread Thread_db_backup_proc!!\n");
    std::exit(-1);
  }
}

bool wait_for_unpacks(std::chrono::milliseconds limit) {
  std::unique_lock lock(s_unpacks_mutex);
  return s_unpacks_done.wait_for(lock, limit, [] { return s_unpacks_running == 0; });
}

void abandon_running_unpacks() {
  std::lock_guard lock(s_unpacks_mutex);
  for (const std::string& path : std::set<std::string>(s_unpacking.begin(), s_unpacking.end())) {
    // Gone already when its thread has just given it its own name.
    if (delete_file(path.c_str()) == 0) {
      LOG_FROM(kReceiveLog, "Removed unfinished backup %s\n", path.c_str());
    }
  }
}

void abandon_receiving_backups() {
  for (const std::string& path : std::set<std::string>(s_receiving.begin(), s_receiving.end())) {
    LOG_FROM(kReceiveLog, "Removed unfinished upload %s\n", path.c_str());
    delete_file(path.c_str());
  }
  s_receiving.clear();
}

void Thread_db_backup_proc(received_backup backup) {
  LOG_FROM(kUnpackLog, "Thread_db_backup_proc start\n");
  const std::string cid_dir = kBackupStore + backup.cid;
  const std::string extract_dir = cid_dir + "now";
  const std::string receiving = backup.stored_path + ".bak";
  const std::string copy_work = cid_dir + "localcms.zip.bak";
  const std::string copy_path = cid_dir + "localcms.zip";

  bool ready = is_directory(extract_dir) || !quenlix::fs().make_directory(extract_dir, 0777);
  if (ready) {
    std::unique_lock lock(unpack_mutex);
    if (uncompress_zip_to_file(g_uConfig.zip_password, receiving.c_str(), extract_dir.c_str(),
                               unpack_bounds()) < 0) {
      ready = false;
    }
    if (ready) {
      // The new copy is made whole beside the previous one. One that cannot
      // be made (a full disk) fails the backup as a failed unpack does.
      delete_file(copy_work.c_str());
      if (copy_file(receiving.c_str(), copy_work.c_str()) != 0) {
        delete_file(copy_work.c_str());
        ready = false;
      }
    }
    if (ready) {
      std::string cid = backup.cid;
      if (!cid.empty()) cid.pop_back();
      const std::string sums = extract_dir + "/localcms/MD5SUMS";
      const std::optional<std::string> checksum = read_checksum(sums);
      const bool has_sums = checksum.has_value();
      if (!has_sums) {
        LOG_FROM(kUnpackLog, "Cannot open file %s \n", sums.c_str());
      } else {
        // A catalogue that is there but cannot take the checksum (a full
        // disk) fails the backup too, so that "localcms.zip" and the
        // recorded checksum stay those of one backup. Without a catalogue
        // nothing is recorded and the backup goes on.
        if (write_ini_string(kBackupCatalogue, cid.c_str(), "DBMD5", checksum->c_str()) <= 0 &&
            file_exist(kBackupCatalogue)) {
          ready = false;
        }
      }
      if (ready) {
        // Each rename replaces the previous file of that name in one step.
        rename_file(copy_work.c_str(), copy_path.c_str());
        rename_file(receiving.c_str(), backup.stored_path.c_str());
        metric_count(metric::kBackupsStored);
      } else {
        delete_file(copy_work.c_str());
      }
      lock.unlock();
      if (ready && has_sums) {
        LOG_FROM(kUnpackLog, "Start auto kill backup db file...\n");
        autoKillBackupFile(cid, "localcms_", kArchivesKept);
        LOG_FROM(kUnpackLog, "Exit auto kill backup db file...\n");
      }
    }
  }
  // A backup that failed keeps nothing of its archive: a device uploads it
  // again, and a store that kept every failed one would fill up.
  if (!ready) quenlix::fs().remove(receiving);
  if (!ready) metric_count(metric::kBackupsFailed);
  LOG_FROM(kUnpackLog, "Thread_db_backup_proc exit\n");
}

void remove_backup_leftovers() {
  const auto is_leftover = [](const quenlix::directory_entry& entry) {
    return entry.type == quenlix::file_type::regular && entry.name.ends_with(".bak");
  };
  const std::string store = kBackupStore;
  const auto entries = quenlix::fs().list_directory(store);
  if (!entries) return;
  for (const quenlix::directory_entry& entry : *entries) {
    if (is_leftover(entry)) {
      LOG_FROM(kUnpackLog, "Removing %s%s of an interrupted backup\n", store.c_str(),
               entry.name.c_str());
      quenlix::fs().remove(store + entry.name);
      continue;
    }
    if (entry.type != quenlix::file_type::directory) continue;
    const std::string cid_dir = store + entry.name + "/";
    const auto files = quenlix::fs().list_directory(cid_dir);
    if (!files) continue;
    for (const quenlix::directory_entry& file : *files) {
      if (!is_leftover(file)) continue;
      LOG_FROM(kUnpackLog, "Removing %s%s of an interrupted backup\n", cid_dir.c_str(),
               file.name.c_str());
      quenlix::fs().remove(cid_dir + file.name);
    }
  }
}
