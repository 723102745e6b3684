#include "backup/listing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "backup/store_paths.h"
#include "runtime/file_system.h"
#include "runtime/json_text.h"
#include "runtime/netlib.h"

namespace {

using quenlix::directory_entry;
using quenlix::file_status;

// The entries of directory `path`, which is created (one level) when it
// cannot be listed.
std::optional<std::vector<directory_entry>> list_or_create(const std::string& path) {
  quenlix::file_system& files = quenlix::fs();
  std::optional<std::vector<directory_entry>> entries = files.list_directory(path);
  if (entries) return entries;
  if (files.make_directory(path, 0777)) return std::nullopt;
  return files.list_directory(path);
}

backup_file describe(std::string name, const std::string& path) {
  backup_file file;
  file.name = std::move(name);
  const std::optional<file_status> status = quenlix::fs().status(path, quenlix::symlinks::follow);
  if (!status) return file;
  file.size = status->size;
  struct tm local {};
  if (localtime_r(&status->mtime, &local) != nullptr) {
    char date[64];
    std::snprintf(date, sizeof date, "%d/%d/%d %d:%d", local.tm_year + 1900 - 2000,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    file.date = date;
  }
  return file;
}

}  // namespace

std::string backup_dir(std::string_view cid) {
  std::string path(kBackupStore);
  path += cid;
  return path;
}

int list_backups(std::string& out, std::string_view cid, std::string_view filter) {
  // A CID names one directory under the store; anything else could reach
  // outside it.
  if (!cid.empty() && !is_cid_name(cid)) return -1;
  const std::string dir_path = backup_dir(cid);
  std::optional<std::vector<directory_entry>> entries = list_or_create(dir_path);
  if (!entries) return -1;

  // Only regular files are listed: never "now/", never a symbolic link.
  std::vector<backup_file> files;
  for (directory_entry& entry : *entries) {
    if (entry.type != quenlix::file_type::regular) continue;
    if (!filter.empty() && entry.name.find(filter) == std::string::npos) continue;
    const std::string path = dir_path + "/" + entry.name;
    files.push_back(describe(std::move(entry.name), path));
  }
  // Descending byte order of the names: "localcms_<date>" archives newest
  // first. std::string compares bytes as unsigned.
  std::stable_sort(
      files.begin(), files.end(),
      [](const backup_file& left, const backup_file& right) { return right.name < left.name; });
  append_backup_listing(out, cid, files);
  return 0;
}

void append_backup_listing(std::string& out, std::string_view cid,
                           std::span<const backup_file> files) {
  out += "{\"CID\":\"";
  json_escape_append(out, cid);
  out += "\",\"file\":[";
  bool first = true;
  for (const backup_file& file : files) {
    if (!first) out += ',';
    first = false;
    out += "[\"";
    json_escape_append(out, file.name);
    out += "\",\"";
    out += std::to_string(file.size);
    out += "\",\"";
    json_escape_append(out, file.date);
    out += "\"]";
  }
  out += "]},\"action\":";
}
