// "/upload": stores each file of a multipart POST under "./web/file/" with
// the file name the browser sent. Also what "/dbupload" receives its archive
// with: the receiving file, its piece write and the failure reply. Main
// thread only: the session feeds its upload there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_session.h"
#include "runtime/file_system.h"

// The file a part is received into, open for writing through quenlix::fs(),
// with the number of bytes written to it. Empty when the part was refused, a
// write fell short or the file was closed. A file still open when this goes
// is closed, keeping what was written. While it is received the system is
// kept writing it out, so that the wait for the device at its close is short.
class upload_file {
 public:
  upload_file() = default;

  // Opens `path` for writing, created or truncated (a symbolic link in its
  // place is followed); empty when it cannot be opened.
  static upload_file open(const std::string& path);

  explicit operator bool() const { return file_ != nullptr; }

  // Appends one piece of a part in one write. When the write fails (a full
  // disk) the file is closed, keeping what was written, this becomes empty
  // and false is returned: the caller answers with the failure reply. An
  // empty upload_file (the part was refused, or an earlier write fell short)
  // drops the piece and returns true.
  bool append(std::string_view data);

  // Waits until the file and its name are on the device, then closes it and
  // leaves this empty: the number of bytes written when all of that
  // succeeded (only then is the file whole and kept should the machine stop
  // the next moment), nullopt when any of it failed or there was no file.
  std::optional<long> close();

  // Closes the file and removes it: a part that can never be whole leaves
  // nothing behind. Leaves this empty.
  void discard();

 private:
  std::unique_ptr<quenlix::writable_file> file_;  // none when empty
  std::string path_;                              // as opened
  long written_ = 0;                              // bytes handed to file_
  std::size_t unstarted_ = 0;  // bytes written since the system was last asked to write out
};

// Answers an upload with "500 Failed to write to a file" and closes once it
// is sent.
void reply_upload_failed(quenlix::http::http_session& connection);

// The endpoint of "/upload": each request gets a handler that stores its
// parts and answers at each part's end.
quenlix::http::multipart_endpoint upload_endpoint();
