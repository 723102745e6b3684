#include "backup/dbupload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "backup/archive.h"
#include "backup/retention.h"
#include "backup/store_paths.h"
#include "http/form_vars.h"
#include "http/upload.h"
#include "runtime/config.h"
#include "runtime/file_system.h"
#include "runtime/logger.h"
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
        LOG_FROM(kReceiveLog, "MG_EV_HTTP_PART_BEGIN file name : %s\n", receiving.c_str());
        LOG_FROM(kReceiveLog, "SerialNo : %s\n", backup_.serial_no.c_str());
        file_ = upload_file::open(receiving);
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
    LOG_FROM(kReceiveLog, "SerialNo : %s\n", backup_.serial_no.c_str());
    if (!size) {
      reply_upload_failed(connection);
      return;
    }
    char reply[512];
    const int length = snprintf(reply, sizeof reply, kWritten, *size, backup_.stored_path.c_str());
    connection.send_raw(std::string(reply, static_cast<std::size_t>(length)));
    connection.close_after_send();
    db_backup_proc(std::move(backup_));
  }

 private:
  received_backup backup_;  // what the unpack thread gets
  bool accepting_;          // no part has begun and the CID was not refused
  bool lost_ = false;       // the connection broke before the body was whole
  upload_file file_;        // the archive while it is received; none otherwise
};

// Reads the request's CID and serial number. A CID names a directory of the
// store, so it must be one path component: any other refuses the request.
std::unique_ptr<upload_handler> start_upload(http_session&, const request_header& header) {
  std::string_view target(header.target().data(), header.target().size());
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  received_backup backup;
  char cid[kVarSize];
  if (mg_get_http_var(query, "CID", cid, sizeof cid) > 0) {
    if (!is_plain_name(cid)) return std::make_unique<backup_upload>(received_backup{}, false);
    backup.cid = std::string(cid) + "/";
  }
  char serial[kVarSize];
  if (mg_get_http_var(query, "SerialNo", serial, sizeof serial) < 0) serial[0] = '\0';
  backup.serial_no = serial;
  return std::make_unique<backup_upload>(std::move(backup), true);
}

}  // namespace

quenlix::http::multipart_endpoint dbupload_endpoint() { return start_upload; }

void db_backup_proc(received_backup backup) {
  try {
    std::thread(Thread_db_backup_proc, std::move(backup)).detach();
  } catch (const std::system_error&) {
    LOG_FROM(kReceiveLog, "error in create Thread Thread_db_backup_proc!!\n");
    std::exit(-1);
  }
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
    if (uncompress_zip_to_file(g_uConfig.zip_password, receiving.c_str(), extract_dir.c_str()) < 0) {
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
  LOG_FROM(kUnpackLog, "Thread_db_backup_proc exit\n");
}
