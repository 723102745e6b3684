#include "http/upload.h"

#include <cstdio>

#include "runtime/logger.h"
#include "runtime/netlib.h"

std::mutex list_mutex;
std::list<upload_record> head;

namespace {

using quenlix::http::http_session;

constexpr const char* kUploadDir = "./web/file/";
// The stored path is formed in 128 bytes: "./web/file/" and at most 116.
constexpr std::size_t kNameLimit = 116;
constexpr const char* kFailed = "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kWritten =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Written %ld of POST data to a ./web/file/%.*s file\n\n";

void part_begin(http_session& connection, std::string_view file_name) {
  const std::string& key = connection.client_key();
  LOG_INFO("[%s]\n", key.c_str());
  LOG_INFO("MG_EV_HTTP_PART_BEGIN file name : %.*s\n", static_cast<int>(file_name.size()),
           file_name.data());
  std::unique_lock lock(list_mutex);
  if (find_upload(key) != head.end()) return;

  upload_record record;
  if (is_plain_name(file_name) && file_name.size() <= kNameLimit) {
    const std::string path = kUploadDir + std::string(file_name);
    record.file.reset(fopen(path.c_str(), "wb"));
  }
  if (!record.file) {
    lock.unlock();
    LOG_INFO("MG_EV_HTTP_PART_BEGIN file == NULL\n");
    return;
  }
  record.client_key = key;
  head.push_back(std::move(record));
}

void part_data(http_session& connection, std::string_view, std::string_view data) {
  if (!append_upload_piece(connection.client_key(), data)) reply_upload_failed(connection);
}

void part_end(http_session& connection, std::string_view file_name) {
  const std::string& key = connection.client_key();
  LOG_INFO("[%s]\n", key.c_str());
  LOG_INFO("MG_EV_HTTP_PART_END\n");
  std::unique_lock lock(list_mutex);
  auto record = find_upload(key);
  if (record == head.end()) {
    lock.unlock();
    LOG_INFO("MG_EV_HTTP_PART_END file == NULL\n");
    reply_upload_failed(connection);
    return;
  }
  const long size = ftell(record->file.get());
  // The last buffered bytes reach the disk only at close: a failure there is
  // a failed upload, not a success.
  const bool stored = size >= 0 && fclose(record->file.release()) == 0;
  head.erase(record);
  lock.unlock();
  if (!stored) {
    reply_upload_failed(connection);
    return;
  }
  char reply[512];
  const int length = snprintf(reply, sizeof reply, kWritten, size,
                              static_cast<int>(file_name.size()), file_name.data());
  connection.send_raw(std::string(reply, static_cast<std::size_t>(length)));
  connection.close_after_send();
}

}  // namespace

bool append_upload_piece(const std::string& client_key, std::string_view data) {
  std::lock_guard lock(list_mutex);
  auto record = find_upload(client_key);
  if (record == head.end() || !record->file) return true;
  const std::size_t written = fwrite(data.data(), 1, data.size(), record->file.get());
  if (written < data.size()) {
    head.erase(record);
    return false;
  }
  record->bytes_written += written;
  return true;
}

void reply_upload_failed(http_session& connection) {
  connection.send_raw(kFailed);
  connection.close_after_send();
}

std::list<upload_record>::iterator find_upload(const std::string& client_key) {
  for (auto record = head.begin(); record != head.end(); ++record) {
    if (record->client_key == client_key) return record;
  }
  return head.end();
}

quenlix::http::multipart_endpoint upload_endpoint() {
  return {nullptr, part_begin, part_data, part_end};
}
