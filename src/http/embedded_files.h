// The console files compiled into the daemon. Every entry's bytes are a
// complete HTTP/1.0 response: status line, "Server:" and "Content-type:"
// lines, an empty line and the body.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quenlix::http {

struct embedded_file {
  std::string_view name;   // the full request path, e.g. "/webdir/404.html"
  std::string_view bytes;  // the stored response
  uint8_t flags;           // 1 on every entry
};

// The table in its fixed order.
std::span<const embedded_file> embedded_files();

}  // namespace quenlix::http

// The record fs_open fills for an embedded file.
struct fs_file {
  const char* data;     // the stored bytes
  uint32_t len;         // their length
  uint32_t index;       // read index, set equal to the length
  const char* pextension;  // always none
  uint8_t flags;        // copied from the table entry
};

// 0 when `name` is an embedded file ("/" is looked up as
// "/webdir/index.html"), with `file` filled; -6 when it is not; -14 when
// `file` or `name` is missing. Names compare exactly, case-sensitively.
int fs_open(fs_file* file, const char* name);
void fs_close(fs_file* file);
// Length minus read index.
uint32_t fs_bytes_left(const fs_file* file);
