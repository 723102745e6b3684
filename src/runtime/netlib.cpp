#include "runtime/netlib.h"

#include <minIni.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/file_system.h"
#include "runtime/logger.h"

namespace {

using quenlix::file_status;
using quenlix::file_type;
using quenlix::symlinks;

// A copy moves through a block of this size: a file is never held in memory,
// and the file system is called once per block, not once per byte.
constexpr std::size_t kCopyBlock = 16384;

// Room for the working copy's name: a path of up to 115 characters + ".bak".
constexpr std::size_t kWorkingNameSize = 120;

// Takes away what an incomplete copy left at `dst`, but only when `dst` still
// names the regular file that was written (never a device such as /dev/full,
// never the target behind a symbolic link).
void remove_partial_copy(const char* dst, const std::optional<file_status>& written) {
  if (!written || written->type != file_type::regular) return;
  const std::optional<file_status> now = quenlix::fs().status(dst, symlinks::no_follow);
  if (now && now->device == written->device && now->inode == written->inode) {
    quenlix::fs().remove(dst);
  }
}

// Every key of an ini file as minIni reads it: (section, key), in lower case
// since minIni compares them so, to the first value of that key. A file that
// cannot be read has no keys.
using ini_keys = std::map<std::pair<std::string, std::string>, std::string>;

std::string lower(const char* text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

int collect_key(const char* section, const char* key, const char* value, void* keys) {
  static_cast<ini_keys*>(keys)->emplace(std::pair(lower(section), lower(key)), value);
  return 1;
}

ini_keys read_keys(const char* path) {
  ini_keys keys;
  ini_browse(collect_key, &keys, path);
  return keys;
}

// True when `edited` holds `key` of `section` and every other key of
// `original` with its value. minIni reports no failed write: on a full disk it
// swaps in a short file of its own making, and only a comparison shows it.
// (The new value itself is not compared: one holding ';' or '#' reads back
// cut at the comment.)
bool edit_is_whole(const char* original, const char* edited, const char* section,
                   const char* key) {
  ini_keys before = read_keys(original);
  ini_keys after = read_keys(edited);
  const std::pair changed(lower(section), lower(key));
  if (!after.contains(changed)) return false;
  before.erase(changed);
  after.erase(changed);
  return before == after;
}

}  // namespace

int file_exist(const char* path) {
  const std::optional<file_status> status = quenlix::fs().status(path, symlinks::no_follow);
  return status && status->type == file_type::regular ? 1 : 0;
}

int copy_file(const char* src, const char* dst) {
  quenlix::file_system& files = quenlix::fs();
  const std::unique_ptr<quenlix::readable_file> in = files.open_for_read(src);
  if (!in) {
    LOG_INFO("Cannot open file %s \n", src);
    return -1;
  }
  const std::unique_ptr<quenlix::writable_file> out = files.open_for_write(dst, symlinks::follow);
  if (!out) {
    LOG_INFO("Cannot open file %s \n", dst);
    return -1;  // the source closes with `in`
  }
  const std::optional<file_status> written = out->status();

  // A read also fails at a directory, which opens but cannot be read: the
  // copy is then as incomplete as after a failed write.
  bool read_failed = false;
  bool write_failed = false;
  char block[kCopyBlock];
  for (;;) {
    std::size_t got = 0;
    if (in->read(block, sizeof block, got)) {
      read_failed = true;
      break;
    }
    if (got == 0) break;
    if (out->write(block, got)) {
      write_failed = true;
      break;
    }
  }
  // Buffered bytes reach the file only here; a full disk often shows up now.
  write_failed = static_cast<bool>(out->close()) || write_failed;

  if (read_failed || write_failed) {
    if (read_failed) {
      LOG_INFO("Cannot read file %s \n", src);
    } else {
      LOG_INFO("Cannot write file %s \n", dst);
    }
    remove_partial_copy(dst, written);
    return -1;
  }
  LOG_INFO("\nContents copied to %s\n", dst);
  return 0;
}

int delete_file(const char* path) {
  if (!quenlix::fs().remove(path)) {
    LOG_INFO("Deleted successfully\n");
    return 0;
  }
  LOG_INFO("Unable to delete the file\n");
  return -1;
}

int rename_file(const char* old_path, const char* new_path) {
  if (!quenlix::fs().rename(old_path, new_path)) {
    LOG_INFO("File renamed successfully\n");
    return 0;
  }
  LOG_INFO("Error: unable to rename the file\n");
  return -1;
}

int write_ini_string(const char* path, const char* section, const char* key, const char* value) {
  char working[kWorkingNameSize];
  const int length = std::snprintf(working, sizeof working, "%s.bak", path);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof working) return -1;

  // The copy fails for a missing `path`, which is therefore never created.
  if (copy_file(path, working) != 0) return -1;

  // A failed write may leave the working copy half written: it never replaces
  // the original.
  const int result = ini_puts(section, key, value, working);
  if (result == 0 || !edit_is_whole(path, working, section, key)) {
    delete_file(working);
    return 0;
  }
  // rename() swaps the file in one step: a reader on another thread, or the
  // next start after a crash, finds either the old file or the new one.
  if (rename_file(working, path) != 0) {
    delete_file(working);
    return 0;
  }
  return result;
}

int read_ini_string(const char* path, const char* section, const char* key, const char* def,
                    char* buffer, size_t size) {
  const int capacity = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  ini_gets(section, key, def, buffer, capacity, path);
  return 1;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool is_cid_name(std::string_view name) {
  if (!is_plain_name(name)) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}
