// "/upload": stores each file of a multipart POST under "./web/file/" with
// the file name the browser sent. Also owns the upload list that "/dbupload"
// shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http_session.h"

struct upload_file_closer {
  void operator()(FILE* file) const { fclose(file); }
};

// One upload in progress, owned by the list.
struct upload_record {
  std::string client_key;   // the uploading connection's key; one record per connection
  std::string cid;          // "/dbupload" only: the CID followed by "/"
  std::string serial_no;    // "/dbupload" only
  std::string stored_path;  // "/dbupload" only: where the archive is written
  std::unique_ptr<FILE, upload_file_closer> file;  // open for writing
  uint64_t bytes_written = 0;
};

// Uploads in progress, oldest first. Every look-up, change and write into a
// record's file holds list_mutex: the backup unpack threads take it too.
extern std::mutex list_mutex;
extern std::list<upload_record> head;

// The record of `client_key`, or head.end(). Caller holds list_mutex.
std::list<upload_record>::iterator find_upload(const std::string& client_key);

// Appends one piece of a part to the file of `client_key`'s record. When the
// write falls short (a full disk) the record is dropped, keeping what was
// written, and false is returned: the caller answers with the failure reply.
// A piece for no record (or one without a file) is ignored.
bool append_upload_piece(const std::string& client_key, std::string_view data);

// Answers an upload with "500 Failed to write to a file" and closes.
void reply_upload_failed(quenlix::http::http_session& connection);

// The part handlers of "/upload".
quenlix::http::multipart_endpoint upload_endpoint();
