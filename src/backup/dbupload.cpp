#include "backup/dbupload.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "backup/archive.h"
#include "backup/retention.h"
#include "http/form_vars.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"
#include "runtime/startup.h"

std::mutex chdir_mutex;

#define HTTP_LOG(...) logger_log(LogLevel_INFO, "http_restful_server", __LINE__, __VA_ARGS__)
#define NETLIB_LOG(...) logger_log(LogLevel_INFO, "netlib", __LINE__, __VA_ARGS__)

namespace {

using quenlix::http::http_session;
using quenlix::http::request_header;

constexpr const char* kStore = "./web/db_backup/";
constexpr const char* kCatalogue = "./web/db_backup/db_backup.ini";
constexpr std::size_t kPathSize = 128;  // the receiving path's text, terminator included
constexpr std::size_t kVarSize = 32;
constexpr int kArchivesKept = 20;
constexpr const char* kWritten =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Written %ld of POST data to a %s file\n\n";

bool is_directory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  closedir(dir);
  return true;
}

void request_start(http_session& connection, const request_header& header) {
  const std::string& key = connection.client_key();
  std::string_view target(header.target().data(), header.target().size());
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  char cid[kVarSize];
  std::string cid_text;
  if (mg_get_http_var(query, "CID", cid, sizeof cid) > 0) {
    // The CID names a directory of the store: it must be one component.
    if (!is_plain_name(cid)) return;
    cid_text = std::string(cid) + "/";
  }
  char serial[kVarSize];
  if (mg_get_http_var(query, "SerialNo", serial, sizeof serial) < 0) serial[0] = '\0';

  std::lock_guard lock(list_mutex);
  // A record still listed under this key is left from an earlier connection
  // that went away before its archive began (a begun part always ends and
  // drops its record): this request is not that one and keeps its own CID.
  if (auto stale = find_upload(key); stale != head.end()) head.erase(stale);
  upload_record record;
  record.client_key = key;
  record.cid = cid_text;
  record.serial_no = serial;
  head.push_back(std::move(record));
}

void part_begin(http_session& connection, std::string_view file_name) {
  const std::string& key = connection.client_key();
  HTTP_LOG("[%s]\n", key.c_str());
  std::unique_lock lock(list_mutex);
  auto record = find_upload(key);
  if (record == head.end()) return;

  const std::string cid_dir = kStore + record->cid;
  if (!is_directory(cid_dir)) {
    HTTP_LOG("Create dir : %s\n", cid_dir.c_str());
    if (CreateDir(cid_dir.c_str()) != 0) HTTP_LOG("canno make dir : %s", cid_dir.c_str());
  }

  record->file.reset();
  if (is_plain_name(file_name)) {
    const std::string stored = cid_dir + std::string(file_name);
    const std::string receiving = stored + ".bak";
    // The receiving path is a 128-byte text: a longer one is refused, not cut.
    if (receiving.size() < kPathSize) {
      record->stored_path = stored;
      HTTP_LOG("MG_EV_HTTP_PART_BEGIN file name : %s\n", receiving.c_str());
      HTTP_LOG("SerialNo : %s\n", record->serial_no.c_str());
      record->file.reset(fopen(receiving.c_str(), "wb"));
    }
  }
  if (!record->file) {
    head.erase(record);
    lock.unlock();
    HTTP_LOG("MG_EV_HTTP_PART_BEGIN file == NULL\n");
    return;
  }
}

void part_data(http_session& connection, std::string_view, std::string_view data) {
  if (!append_upload_piece(connection.client_key(), data)) reply_upload_failed(connection);
}

void part_end(http_session& connection, std::string_view) {
  const std::string& key = connection.client_key();
  HTTP_LOG("[%s]\n", key.c_str());
  HTTP_LOG("MG_EV_HTTP_PART_END\n");
  std::unique_lock lock(list_mutex);
  auto found = find_upload(key);
  if (found == head.end() || !found->file) {
    // A record without a file has seen no part begin: nothing was received.
    if (found != head.end()) head.erase(found);
    lock.unlock();
    HTTP_LOG("MG_EV_HTTP_PART_END file == NULL\n");
    reply_upload_failed(connection);
    return;
  }
  const long size = ftell(found->file.get());
  // The last buffered bytes reach the disk only at close: a failure there is
  // a failed upload, not a success, and there is nothing whole to unpack.
  const bool stored = size >= 0 && fclose(found->file.release()) == 0;
  HTTP_LOG("SerialNo : %s\n", found->serial_no.c_str());
  upload_record record = std::move(*found);
  head.erase(found);
  lock.unlock();
  if (!stored) {
    reply_upload_failed(connection);
    return;
  }
  char reply[512];
  const int length = snprintf(reply, sizeof reply, kWritten, size, record.stored_path.c_str());
  connection.send_raw(std::string(reply, static_cast<std::size_t>(length)));
  connection.close_after_send();
  db_backup_proc(std::move(record));
}

}  // namespace

quenlix::http::multipart_endpoint dbupload_endpoint() {
  return {request_start, part_begin, part_data, part_end};
}

void db_backup_proc(upload_record record) {
  try {
    std::thread(Thread_db_backup_proc, std::move(record)).detach();
  } catch (const std::system_error&) {
    HTTP_LOG("error in create Thread Thread_db_backup_proc!!\n");
    std::exit(-1);
  }
}

void Thread_db_backup_proc(upload_record record) {
  NETLIB_LOG("Thread_db_backup_proc start\n");
  const std::string cid_dir = kStore + record.cid;
  const std::string extract_dir = cid_dir + "now";
  const std::string receiving = record.stored_path + ".bak";
  const std::string copy_work = cid_dir + "localcms.zip.bak";
  const std::string copy_path = cid_dir + "localcms.zip";

  bool ready = is_directory(extract_dir) || mkdir(extract_dir.c_str(), 0777) == 0;
  if (ready) {
    std::unique_lock lock(chdir_mutex);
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
      std::string cid = record.cid;
      if (!cid.empty()) cid.pop_back();
      const std::string sums = extract_dir + "/localcms/MD5SUMS";
      FILE* file = fopen(sums.c_str(), "rb");
      const bool has_sums = file != nullptr;
      if (!has_sums) {
        NETLIB_LOG("Cannot open file %s \n", sums.c_str());
      } else {
        char checksum[65] = {};
        const std::size_t got = fread(checksum, 1, 64, file);
        checksum[got] = '\0';
        // The catalogue holds one line per key: a line break in the device's
        // file would end the value there and write the rest as lines of the
        // catalogue (another CID's section, even). The value read back is
        // the first line either way.
        checksum[std::strcspn(checksum, "\r\n")] = '\0';
        fclose(file);
        // A catalogue that is there but cannot take the checksum (a full
        // disk) fails the backup too, so that "localcms.zip" and the
        // recorded checksum stay those of one backup. Without a catalogue
        // nothing is recorded and the backup goes on.
        if (write_ini_string(kCatalogue, cid.c_str(), "DBMD5", checksum) <= 0 &&
            file_exist(kCatalogue)) {
          ready = false;
        }
      }
      if (ready) {
        // Each rename replaces the previous file of that name in one step.
        rename_file(copy_work.c_str(), copy_path.c_str());
        rename_file(receiving.c_str(), record.stored_path.c_str());
      } else {
        delete_file(copy_work.c_str());
      }
      lock.unlock();
      if (ready && has_sums) {
        NETLIB_LOG("Start auto kill backup db file...\n");
        autoKillBackupFile(cid, "localcms_", kArchivesKept);
        NETLIB_LOG("Exit auto kill backup db file...\n");
      }
    }
  }
  NETLIB_LOG("Thread_db_backup_proc exit\n");
}
