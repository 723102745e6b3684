// "/upload": stores each file of a multipart POST under "./web/file/" with
// the file name the browser sent. Also what "/dbupload" receives its archive
// with: the receiving file, its piece write and the failure reply.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "http/http_session.h"

struct upload_file_closer {
  void operator()(FILE* file) const { fclose(file); }
};

// The file a part is received into, open for writing. Closing it keeps what
// was written.
using upload_file = std::unique_ptr<FILE, upload_file_closer>;

// Appends one piece of a part to `file`. When the write falls short (a full
// disk) the file is closed, keeping what was written, and false is returned:
// the caller answers with the failure reply. Without a file (the part was
// refused, or an earlier write fell short) the piece is dropped.
bool append_upload_piece(upload_file& file, std::string_view data);

// Answers an upload with "500 Failed to write to a file" and closes once it
// is sent.
void reply_upload_failed(quenlix::http::http_session& connection);

// The endpoint of "/upload": each request gets a handler that stores its
// parts and answers at each part's end.
quenlix::http::multipart_endpoint upload_endpoint();
