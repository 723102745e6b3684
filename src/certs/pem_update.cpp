#include "certs/pem_update.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "backup/archive.h"
#include "certs/fingerprints.h"
#include "runtime/config.h"
#include "runtime/crash_point.h"
#include "runtime/file_system.h"
#include "runtime/logger.h"
#include "runtime/metrics.h"
#include "runtime/netlib.h"
#include "runtime/text_form.h"

namespace {

// The status lines are filed with the file utilities', the update's own line
// with the console's.
constexpr const char* kStatusLogSource = "netlib";
constexpr const char* kActionLogSource = "http_restful_server";

constexpr std::string_view kSuccessReply = "{\"action\":\"%s\",\"data\":\"%s update success!\"}";
constexpr std::string_view kFailReply = "{\"action\":\"%s\",\"data\":\"%s update fail!\"}";
constexpr std::string_view kUploadSeparator = " / ";

// What steps 1 and 2 of an update learn of an upload.
struct upload_status {
  long long size = 0;
  unsigned long long links = 0;
  unsigned long long inode = 0;
};

// Opens `path` read-only and reads its status; false when either fails.
bool read_status(const std::string& path, upload_status& status) {
  const std::unique_ptr<quenlix::readable_file> file = quenlix::fs().open_for_read(path);
  if (!file) return false;
  const std::optional<quenlix::file_status> info = file->status();
  if (!info) return false;
  status = {static_cast<long long>(info->size), static_cast<unsigned long long>(info->links),
            static_cast<unsigned long long>(info->inode)};
  return true;
}

using upload_fingerprints = std::array<std::array<char, kChecksumWidth>, kMaxPemFiles>;

// Steps 1 to 3 of an update and the fingerprints of the uploads, which are
// not recorded yet: -1 or -2 as update_set_pem, and then nothing has been
// logged.
int check_uploads(const pem_set& set, upload_fingerprints& md5s) {
  const std::span<const pem_file> files = set.files();
  std::array<std::string, kMaxPemFiles> uploads;
  std::array<upload_status, kMaxPemFiles> status{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    uploads[i] = upload_path(files[i]);
    if (!read_status(uploads[i], status[i])) return i == 0 ? -1 : -2;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    LOG_FROM(kStatusLogSource, "Information for %s\n", uploads[i].c_str());
    LOG_FROM(kStatusLogSource, "---------------------------\n");
    LOG_FROM(kStatusLogSource, "File Size: \t\t%lld bytes\n", status[i].size);
    LOG_FROM(kStatusLogSource, "Number of Links: \t%llu\n", status[i].links);
    // In a two-file set an empty line parts the key file's status from the
    // services file's.
    if (i == 0 && files.size() == 2) {
      LOG_FROM(kStatusLogSource, "File inode: \t\t%llu\n\n", status[i].inode);
    } else {
      LOG_FROM(kStatusLogSource, "File inode: \t\t%llu\n", status[i].inode);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    fingerprint_file(uploads[i].c_str(), md5s[i].data());
  }
  return 0;
}

// Makes `md5` the fingerprint of `file` in the store and its ini key; the
// ini file is written only when it changes.
void record_fingerprint(const pem_file& file, const char* md5) {
  char(&checksum)[kChecksumWidth] = pem_checksum_field(file);
  if (std::strcmp(checksum, md5) == 0) return;
  std::snprintf(checksum, sizeof checksum, "%s", md5);
  write_ini_string(kConfigFile, file.section, file.key, checksum);
}

// The crash test's name of a step of the publish: "pem.<step>.<file>".
std::string step_name(std::string_view step, std::size_t file) {
  return "pem." + std::string(step) + "." + std::to_string(file);
}

}  // namespace

int update_set_pem(const pem_set& set) {
  upload_fingerprints md5s{};
  const int checked = check_uploads(set, md5s);
  if (checked < 0) return checked;
  // A file that could not be read after all has no fingerprint: its field
  // is emptied, as calculate_md5 empties it.
  for (std::size_t i = 0; i < set.files().size(); ++i) {
    record_fingerprint(set.files()[i], md5s[i].data());
  }
  return 0;
}

int updateiospushpem() { return update_set_pem(pem_sets()[0]); }
int updateiosnotifipushpem() { return update_set_pem(pem_sets()[1]); }

void update_pem_action(const pem_set& set, std::string& reply) {
  LOG_FROM(kActionLogSource, "%.*s", static_cast<int>(set.log_line.size()), set.log_line.data());
  const std::span<const pem_file> files = set.files();

  upload_fingerprints md5s{};
  const int checked = check_uploads(set, md5s);
  if (checked < 0) {
    metric_count(metric::kCertificateUpdates, "outcome=\"failure\"");
    reply += pem_fail_reply(set, files[checked == -1 ? 0 : 1]);
    return;
  }

  // Every upload is compressed, whole and on the disk, before any published
  // archive is touched, so that a failure (a full disk) or a crash leaves the
  // uploads and the published set as they were. The temporary archives are
  // made in the set's order and removed in the reverse one: while the
  // publish has not begun, those present are always the first of the set
  // (recover_pem_sets relies on it).
  std::array<std::string, kMaxPemFiles> uploads;
  std::array<std::string, kMaxPemFiles> temporaries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    uploads[i] = upload_path(files[i]);
    temporaries[i] = temporary_archive(files[i]);
    const bool compressed = compress_file_to_gzip(uploads[i].c_str(), temporaries[i].c_str()) == 0;
    crash_point(step_name("compressed", i));
    if (compressed) continue;
    // Quietly: the one that failed may never have been made.
    for (std::size_t j = i + 1; j-- > 0;) quenlix::fs().remove(temporaries[j]);
    metric_count(metric::kCertificateUpdates, "outcome=\"failure\"");
    reply += pem_fail_reply(set, files[i]);
    return;
  }
  // Each archive replaces the published one in one rename: a device finds
  // the old archive or the new one, never none.
  std::size_t published = 0;
  for (; published < files.size(); ++published) {
    if (rename_file(temporaries[published].c_str(), files[published].published) != 0) break;
    crash_point(step_name("published", published));
  }
  // Only now, with the set published, are its fingerprints told; a crash
  // before this leaves the old ones in the ini file, and start-up takes them
  // from the published archives again.
  for (std::size_t i = 0; i < published; ++i) {
    record_fingerprint(files[i], md5s[i].data());
    crash_point(step_name("recorded", i));
  }
  if (published < files.size()) {
    // A rename the system refused: the fingerprints told are those of the
    // archives published, and the uploads stay. Nothing published yet, the
    // temporaries go; otherwise the rest stays for start-up to publish.
    if (published == 0) {
      for (std::size_t j = files.size(); j-- > 0;) quenlix::fs().remove(temporaries[j]);
    }
    reply += pem_fail_reply(set, files[published]);
    metric_count(metric::kCertificateUpdates, "outcome=\"failure\"");
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) delete_file(uploads[i].c_str());
  metric_count(metric::kCertificateUpdates, "outcome=\"success\"");
  reply += pem_success_reply(set);
}

std::string pem_success_reply(const pem_set& set) {
  std::string uploads;
  for (const pem_file& file : set.files()) {
    if (!uploads.empty()) uploads += kUploadSeparator;
    uploads += file.upload;
  }
  return fill_json_form(kSuccessReply, {set.action, uploads});
}

std::string pem_fail_reply(const pem_set& set, const pem_file& file) {
  return fill_json_form(kFailReply, {set.action, file.upload});
}
