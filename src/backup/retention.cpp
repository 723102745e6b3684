#include "backup/retention.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "backup/store_paths.h"
#include "http/form_vars.h"
#include "runtime/file_system.h"
#include "runtime/guard.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"

std::mutex kill_mutex;

namespace {

// The archives an unpack leaves: "localcms.zip" and "now/" never match.
constexpr std::string_view kArchivePattern = "localcms_";
// Request variables are read into buffers of this size: 64 characters or
// more count as absent.
constexpr std::size_t kFieldSize = 64;

constexpr const char* kKilledReply = "\"kill %d files\",\"action\":\"autoKillBackupFile\"";
constexpr const char* kErrorReply = "\"Data content error\",\"action\":\"autoKillBackupFile\"";

// The number of files deleted, or -1 when there is no directory to prune.
int prune(std::string_view cid, std::string_view pattern, int keep) {
  std::lock_guard<std::mutex> lock(kill_mutex);
  // The CID is one directory of the store, or none: uploads without a CID
  // are kept in the store itself. A name with a separator or a climb could
  // reach elsewhere.
  if (!cid.empty() && !is_cid_name(cid)) return -1;
  std::string dir_path(kBackupStore);
  dir_path += cid;
  std::optional<std::vector<quenlix::directory_entry>> entries =
      quenlix::fs().list_directory(dir_path);
  if (!entries) return -1;

  // Only regular files are candidates. Whole names are kept, however long,
  // so the file deleted is the one listed.
  std::vector<std::string> names;
  for (quenlix::directory_entry& entry : *entries) {
    if (entry.type != quenlix::file_type::regular) continue;
    if (!pattern.empty() && entry.name.find(pattern) == std::string::npos) continue;
    names.push_back(std::move(entry.name));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return filename_cmp(a, b) < 0; });

  int killed = 0;
  int position = 1;
  for (const std::string& name : names) {
    if (position++ > keep) {
      delete_file((dir_path + "/" + name).c_str());
      ++killed;  // counted whether or not the delete succeeded
    }
  }
  return killed;
}

// The decimal number `text` begins with (0 when it begins with none), held
// to the range of an int.
int to_count(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

int filename_cmp(std::string_view a, std::string_view b) { return b.compare(a); }

int autoKillBackupFile(std::string_view cid, std::string_view pattern, int keep) {
  // The unpack threads call this too, outside any dispatcher.
  return run_or_exit([&] {
    const int killed = prune(cid, pattern, keep);
    if (killed < 0) return 0;  // nothing was looked at, so nothing is logged
    LOG_FROM("netlib", "kill %d backup db file\n", killed);
    return killed;
  });
}

int autoKillBackupFileFun(std::string& out, std::string_view params) {
  char count[kFieldSize];
  char cid[kFieldSize];
  if (mg_get_http_var(params, "Count", count, sizeof count) < 0 ||
      mg_get_http_var(params, "CID", cid, sizeof cid) < 0 || !is_cid_name(cid)) {
    out += kErrorReply;
    return -1;
  }
  LOG_FROM("http_restful_server", "Start auto kill backup db file...\n");
  const int killed = autoKillBackupFile(cid, kArchivePattern, to_count(count));
  LOG_FROM("http_restful_server", "Exit auto kill backup db file...\n");
  char reply[96];
  std::snprintf(reply, sizeof reply, kKilledReply, killed);
  out += reply;
  return 0;
}
