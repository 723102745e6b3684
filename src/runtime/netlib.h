// Small file procedures and the two generic ini accessors shared by every
// module. The file procedures work through quenlix::fs()
// (runtime/file_system.h); the ini library reads and writes by itself. They
// keep no state and take no lock: callers that write the same ini file from
// two threads serialise those writes themselves.
#pragma once

#include <cstddef>
#include <string_view>

// 1 when `path` itself (a final symbolic link is not followed) is a regular
// file, else 0.
int file_exist(const char* path);

// Copies `src` to `dst` (created or truncated). 0 on success; -1 when either
// file cannot be opened or the copy cannot be written completely.
int copy_file(const char* src, const char* dst);

// 0 when `path` was removed, else -1.
int delete_file(const char* path);

// Renames `old_path` to `new_path`, replacing an existing destination.
// 0 on success, else -1.
int rename_file(const char* old_path, const char* new_path);

// Sets `key` in `section` of the existing ini file `path` by editing a working
// copy "<path>.bak" and renaming it over the original, so the file is never
// missing. Returns 1 when written, 0 when the ini library could not write it
// (the original is then kept), -1 when the working copy cannot be made (for
// example because `path` does not exist: a missing file is never created).
int write_ini_string(const char* path, const char* section, const char* key, const char* value);

// Reads `key` of `section` into `buffer` (at most size - 1 characters), or
// `def` when the file or key is missing. Always returns 1.
int read_ini_string(const char* path, const char* section, const char* key, const char* def,
                    char* buffer, size_t size);

// True when `name` can be used as one path component: not empty, neither "."
// nor "..", and without a slash or a backslash. Request values that name a
// file or directory (an upload's file name, a CID) must pass this.
bool is_plain_name(std::string_view name);

// True when `name` is a plain name without control characters (bytes below
// 0x20, and 0x7F): a CID names a directory of the backup store and is
// logged, so no line break or other control character may reach either.
bool is_cid_name(std::string_view name);
