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

// The part handlers of "/upload".
quenlix::http::multipart_endpoint upload_endpoint();
