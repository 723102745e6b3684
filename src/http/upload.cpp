#include "http/upload.h"

#include <cstdio>
#include <string>

#include "runtime/log_escape.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"
#include "runtime/web_paths.h"

namespace {

using quenlix::http::http_session;
using quenlix::http::request_header;
using quenlix::http::upload_handler;

// The stored path is formed in 128 bytes: "./web/file/" and at most 116.
constexpr std::size_t kNameLimit = 116;
// Every so many bytes received the system is asked to write them out: the
// disk works while the upload streams in, as it would not before the close.
constexpr std::size_t kWritebackStep = 8 * 1024 * 1024;
constexpr const char* kFailed = "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kWritten =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Written %ld of POST data to a ./web/file/%.*s file\n\n";

// One "/upload" request. Every part is a file of its own: stored when its
// name is a plain one, answered for at its end.
class file_upload final : public upload_handler {
 public:
  void part_begin(http_session& connection, std::string_view file_name) override {
    LOG_INFO("[%s]\n", connection.client_key().c_str());
    LOG_INFO("MG_EV_HTTP_PART_BEGIN file name : %s\n", log_escape(file_name).c_str());
    file_name_ = file_name;
    if (is_plain_name(file_name) && file_name.size() <= kNameLimit) {
      file_ = upload_file::open(std::string(kUploadDir) + file_name_);
    }
    if (!file_) LOG_INFO("MG_EV_HTTP_PART_BEGIN file == NULL\n");
  }

  void part_data(http_session& connection, std::string_view data) override {
    if (!file_.append(data)) reply_upload_failed(connection);
  }

  void part_end(http_session& connection) override {
    LOG_INFO("[%s]\n", connection.client_key().c_str());
    LOG_INFO("MG_EV_HTTP_PART_END\n");
    if (!file_) {
      LOG_INFO("MG_EV_HTTP_PART_END file == NULL\n");
      reply_upload_failed(connection);
      return;
    }
    // A close that fails lost the last buffered bytes: a failed upload, not a
    // success.
    const std::optional<long> size = file_.close();
    if (!size) {
      reply_upload_failed(connection);
      return;
    }
    char reply[512];
    const int length = snprintf(reply, sizeof reply, kWritten, *size,
                                static_cast<int>(file_name_.size()), file_name_.data());
    connection.send_raw(std::string(reply, static_cast<std::size_t>(length)));
    connection.close_after_send();
  }

 private:
  std::string file_name_;  // the open part's, as the browser sent it
  upload_file file_;       // the open part's file; none when refused or a write fell short
};

}  // namespace

upload_file upload_file::open(const std::string& path) {
  upload_file file;
  file.file_ = quenlix::fs().open_for_write(path, quenlix::symlinks::follow);
  if (file.file_) file.path_ = path;
  return file;
}

bool upload_file::append(std::string_view data) {
  if (!file_) return true;
  if (file_->write(data.data(), data.size())) {
    file_.reset();
    return false;
  }
  written_ += static_cast<long>(data.size());
  unstarted_ += data.size();
  if (unstarted_ >= kWritebackStep) {
    file_->start_writeback();
    unstarted_ = 0;
  }
  return true;
}

std::optional<long> upload_file::close() {
  const std::unique_ptr<quenlix::writable_file> file = std::move(file_);
  if (!file) return std::nullopt;
  const std::error_code synced = file->sync();
  if (file->close() || synced) return std::nullopt;
  // The new file's name lives in its directory, which must reach the device too.
  const std::size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
  if (quenlix::fs().sync_directory(dir)) return std::nullopt;
  return written_;
}

void upload_file::discard() {
  const std::unique_ptr<quenlix::writable_file> file = std::move(file_);
  if (!file) return;
  file->close();
  quenlix::fs().remove(path_);
}

void reply_upload_failed(http_session& connection) {
  connection.send_raw(kFailed);
  connection.close_after_send();
}

quenlix::http::multipart_endpoint upload_endpoint() {
  return [](http_session&, const request_header&) -> std::unique_ptr<upload_handler> {
    return std::make_unique<file_upload>();
  };
}
