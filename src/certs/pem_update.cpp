#include "certs/pem_update.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "backup/archive.h"
#include "certs/fingerprints.h"
#include "runtime/config.h"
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

using saved_checksums = std::array<std::array<char, kChecksumWidth>, kMaxPemFiles>;

// Puts the fingerprints `saved` back into the store and the ini keys of
// `set`, where they differ from the current ones.
void restore_checksums(const pem_set& set, const saved_checksums& saved) {
  for (std::size_t i = 0; i < set.files().size(); ++i) {
    const pem_file& file = set.files()[i];
    char(&checksum)[kChecksumWidth] = pem_checksum_field(file);
    if (std::strcmp(checksum, saved[i].data()) == 0) continue;
    std::memcpy(checksum, saved[i].data(), sizeof checksum);
    write_ini_string(kConfigFile, file.section, file.key, checksum);
  }
}

}  // namespace

int update_set_pem(const pem_set& set) {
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
    char md5_text[33] = {};
    calculate_md5(uploads[i].c_str(), md5_text, pem_checksum_field(files[i]), files[i].key,
                  files[i].section);
  }
  return 0;
}

int updateiospushpem() { return update_set_pem(pem_sets()[0]); }
int updateiosnotifipushpem() { return update_set_pem(pem_sets()[1]); }

void update_pem_action(const pem_set& set, std::string& reply) {
  LOG_FROM(kActionLogSource, "%.*s", static_cast<int>(set.log_line.size()), set.log_line.data());
  const std::span<const pem_file> files = set.files();

  // The fingerprints as they were, for the case that the new files cannot be
  // published: the store must keep describing the archives devices get.
  saved_checksums saved{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::memcpy(saved[i].data(), pem_checksum_field(files[i]), saved[i].size());
  }

  const int checked = update_set_pem(set);
  if (checked < 0) {
    metric_count(metric::kCertificateUpdates, "outcome=\"failure\"");
    reply += pem_fail_reply(set, files[checked == -1 ? 0 : 1]);
    return;
  }

  // Every upload is compressed before anything is deleted, so that a failure
  // (a full disk) leaves the uploads and the published archives as they were.
  std::array<std::string, kMaxPemFiles> uploads;
  std::array<std::string, kMaxPemFiles> temporaries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    uploads[i] = upload_path(files[i]);
    temporaries[i] = temporary_archive(files[i]);
    if (compress_file_to_gzip(uploads[i].c_str(), temporaries[i].c_str()) == 0) continue;
    // Quietly: the one that failed may never have been made.
    for (std::size_t j = 0; j <= i; ++j) quenlix::fs().remove(temporaries[j]);
    restore_checksums(set, saved);
    metric_count(metric::kCertificateUpdates, "outcome=\"failure\"");
    reply += pem_fail_reply(set, files[i]);
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) delete_file(uploads[i].c_str());
  for (const pem_file& file : files) delete_file(file.published);
  for (std::size_t i = 0; i < files.size(); ++i) {
    rename_file(temporaries[i].c_str(), files[i].published);
  }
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
