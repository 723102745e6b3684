#include "backup/listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "runtime/json_text.h"
#include "runtime/netlib.h"

namespace {

constexpr std::string_view kBackupStore = "./web/db_backup/";

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// The directory, created (one level) when it cannot be opened.
dir_handle open_or_create(const std::string& path) {
  dir_handle dir(opendir(path.c_str()));
  if (dir) return dir;
  if (mkdir(path.c_str(), 0777) != 0) return nullptr;
  return dir_handle(opendir(path.c_str()));
}

// Only regular files are listed: never "now/", never a symbolic link. A file
// system that does not report entry types is asked with lstat.
bool is_regular_entry(const dirent& entry, const std::string& path) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

backup_file describe(std::string name, const std::string& path) {
  backup_file file;
  file.name = std::move(name);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return file;
  file.size = static_cast<int64_t>(status.st_size);
  struct tm local {};
  if (localtime_r(&status.st_mtime, &local) != nullptr) {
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

int getfwupdatefile(std::string& out, std::string_view cid, std::string_view filter) {
  // A CID names one directory under the store; anything else could reach
  // outside it.
  if (!cid.empty() && !is_plain_name(cid)) return -1;
  const std::string dir_path = backup_dir(cid);
  dir_handle dir = open_or_create(dir_path);
  if (!dir) return -1;

  std::vector<backup_file> files;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!filter.empty() && name.find(filter) == std::string_view::npos) continue;
    const std::string path = dir_path + "/" + std::string(name);
    if (!is_regular_entry(*entry, path)) continue;
    files.push_back(describe(std::string(name), path));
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
