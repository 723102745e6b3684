// Looks request paths up in the compiled-in console file table.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "http/embedded_files.h"

namespace {

// The router copies a request path into a 128-byte buffer, so a name of more
// than 127 characters can never be an embedded file.
constexpr std::size_t kMaxNameLength = 127;

// The start page, served for "/".
constexpr std::string_view kStartPage = "/webdir/index.html";

}  // namespace

int fs_open(fs_file* file, const char* name) {
  if (file == nullptr || name == nullptr) return -14;
  std::string_view wanted{name, ::strnlen(name, kMaxNameLength + 1)};
  if (wanted.size() > kMaxNameLength) return -6;
  if (wanted == "/") wanted = kStartPage;
  for (const quenlix::http::embedded_file& entry : quenlix::http::embedded_files()) {
    if (entry.name != wanted) continue;
    file->data = entry.bytes.data();
    file->len = static_cast<uint32_t>(entry.bytes.size());
    file->index = file->len;  // the whole file is in memory: nothing left to read in
    file->pextension = nullptr;
    file->flags = entry.flags;
    return 0;
  }
  return -6;
}

void fs_close(fs_file* /*file*/) {}

uint32_t fs_bytes_left(const fs_file* file) {
  return file == nullptr ? 0 : file->len - file->index;
}
