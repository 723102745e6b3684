#include "certs/pem_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "backup/archive.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"

#define NETLIB_LOG(...) logger_log(LogLevel_INFO, "netlib", __LINE__, __VA_ARGS__)
#define CONSOLE_LOG(...) logger_log(LogLevel_INFO, "http_restful_server", __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kIniPath = "./quenlix.ini";

// Every published name is the upload's name with "_m_" reduced to "_" and
// ".gz" appended; the temporary one ends in ".gz" in place of ".pem.gz".
// The second app's sets (7 to 10) therefore publish under the same names as
// sets 3 to 6, in directories of their own.
// clang-format off
// Set 1.
constexpr pem_file kSet1[] = {
    {"./web/file/apns_pushkit.pem", "./web/pem/apns_pushkit.gz", "./web/pem/apns_pushkit.pem.gz", "System", "PemMd5",
     &config_record::pem_md5,
     "{\"action\":\"updatepem\",\"data\":\"apns_pushkit.pem update fail!\"}"},
};
// Set 2.
constexpr pem_file kSet2[] = {
    {"./web/file/apns_notification.pem", "./web/pem/apns_notification.gz", "./web/pem/apns_notification.pem.gz", "System", "NotifiPemMd5",
     &config_record::notifi_pem_md5,
     "{\"action\":\"updatenotificationpem\",\"data\":\"apns_notification.pem update fail!\"}"},
};
// Set 3.
constexpr pem_file kSet3[] = {
    {"./web/file/kelmo_key.pem", "./web/pem/Tirsa_Kelmo/kelmo_key.gz", "./web/pem/Tirsa_Kelmo/kelmo_key.pem.gz", "TirsaKelmo", "KeyPemMd5",
     &config_record::tirsa_kelmo_key_md5,
     "{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem update fail!\"}"},
    {"./web/file/kelmo_services.pem", "./web/pem/Tirsa_Kelmo/kelmo_services.gz", "./web/pem/Tirsa_Kelmo/kelmo_services.pem.gz", "TirsaKelmo", "SevicePemMd5",
     &config_record::tirsa_kelmo_service_md5,
     "{\"action\":\"updatetkepem\",\"data\":\"kelmo_services.pem update fail!\"}"},
};
// Set 4.
constexpr pem_file kSet4[] = {
    {"./web/file/vantorel_key.pem", "./web/pem/Tirsa_Vantorel/vantorel_key.gz", "./web/pem/Tirsa_Vantorel/vantorel_key.pem.gz", "TirsaVantorel", "KeyPemMd5",
     &config_record::tirsa_vantorel_key_md5,
     "{\"action\":\"updatetvapem\",\"data\":\"vantorel_key.pem update fail!\"}"},
    {"./web/file/vantorel_services.pem", "./web/pem/Tirsa_Vantorel/vantorel_services.gz", "./web/pem/Tirsa_Vantorel/vantorel_services.pem.gz", "TirsaVantorel", "SevicePemMd5",
     &config_record::tirsa_vantorel_service_md5,
     "{\"action\":\"updatetvapem\",\"data\":\"vantorel_services.pem update fail!\"}"},
};
// Set 5.
constexpr pem_file kSet5[] = {
    {"./web/file/kelmo_key_nt.pem", "./web/pem/Tirsa_Kelmo/kelmo_key_nt.gz", "./web/pem/Tirsa_Kelmo/kelmo_key_nt.pem.gz", "TirsaKelmo", "KeyNtPemMd5",
     &config_record::tirsa_kelmo_key_nt_md5,
     "{\"action\":\"updatetkentpem\",\"data\":\"kelmo_key_nt.pem update fail!\"}"},
    {"./web/file/kelmo_services_nt.pem", "./web/pem/Tirsa_Kelmo/kelmo_services_nt.gz", "./web/pem/Tirsa_Kelmo/kelmo_services_nt.pem.gz", "TirsaKelmo", "SeviceNtPemMd5",
     &config_record::tirsa_kelmo_service_nt_md5,
     "{\"action\":\"updatetkentpem\",\"data\":\"kelmo_services_nt.pem update fail!\"}"},
};
// Set 6.
constexpr pem_file kSet6[] = {
    {"./web/file/vantorel_key_nt.pem", "./web/pem/Tirsa_Vantorel/vantorel_key_nt.gz", "./web/pem/Tirsa_Vantorel/vantorel_key_nt.pem.gz", "TirsaVantorel", "KeyNtPemMd5",
     &config_record::tirsa_vantorel_key_nt_md5,
     "{\"action\":\"updatetvantpem\",\"data\":\"vantorel_key_nt.pem update fail!\"}"},
    {"./web/file/vantorel_services_nt.pem", "./web/pem/Tirsa_Vantorel/vantorel_services_nt.gz", "./web/pem/Tirsa_Vantorel/vantorel_services_nt.pem.gz", "TirsaVantorel", "SeviceNtPemMd5",
     &config_record::tirsa_vantorel_service_nt_md5,
     "{\"action\":\"updatetvantpem\",\"data\":\"vantorel_services_nt.pem update fail!\"}"},
};
// Set 7.
constexpr pem_file kSet7[] = {
    {"./web/file/kelmo_m_key.pem", "./web/pem/mosli_Kelmo/kelmo_key.gz", "./web/pem/mosli_Kelmo/kelmo_key.pem.gz", "MosliKelmo", "KeyPemMd5",
     &config_record::mosli_kelmo_key_md5,
     "{\"action\":\"updatemkepem\",\"data\":\"kelmo_m_key.pem update fail!\"}"},
    {"./web/file/kelmo_m_services.pem", "./web/pem/mosli_Kelmo/kelmo_services.gz", "./web/pem/mosli_Kelmo/kelmo_services.pem.gz", "MosliKelmo", "SevicePemMd5",
     &config_record::mosli_kelmo_service_md5,
     "{\"action\":\"updatemkepem\",\"data\":\"kelmo_m_services.pem update fail!\"}"},
};
// Set 8.
constexpr pem_file kSet8[] = {
    {"./web/file/vantorel_m_key.pem", "./web/pem/mosli_Vantorel/vantorel_key.gz", "./web/pem/mosli_Vantorel/vantorel_key.pem.gz", "MosliVantorel", "KeyPemMd5",
     &config_record::mosli_vantorel_key_md5,
     "{\"action\":\"updatemvapem\",\"data\":\"vantorel_m_key.pem update fail!\"}"},
    {"./web/file/vantorel_m_services.pem", "./web/pem/mosli_Vantorel/vantorel_services.gz", "./web/pem/mosli_Vantorel/vantorel_services.pem.gz", "MosliVantorel", "SevicePemMd5",
     &config_record::mosli_vantorel_service_md5,
     "{\"action\":\"updatemvapem\",\"data\":\"vantorel_m_services.pem update fail!\"}"},
};
// Set 9.
constexpr pem_file kSet9[] = {
    {"./web/file/kelmo_m_key_nt.pem", "./web/pem/mosli_Kelmo/kelmo_key_nt.gz", "./web/pem/mosli_Kelmo/kelmo_key_nt.pem.gz", "MosliKelmo", "KeyNtPemMd5",
     &config_record::mosli_kelmo_key_nt_md5,
     "{\"action\":\"updatemkentpem\",\"data\":\"kelmo_m_key_nt.pem update fail!\"}"},
    {"./web/file/kelmo_m_services_nt.pem", "./web/pem/mosli_Kelmo/kelmo_services_nt.gz", "./web/pem/mosli_Kelmo/kelmo_services_nt.pem.gz", "MosliKelmo", "SeviceNtPemMd5",
     &config_record::mosli_kelmo_service_nt_md5,
     "{\"action\":\"updatemkentpem\",\"data\":\"kelmo_m_services_nt.pem update fail!\"}"},
};
// Set 10.
constexpr pem_file kSet10[] = {
    {"./web/file/vantorel_m_key_nt.pem", "./web/pem/mosli_Vantorel/vantorel_key_nt.gz", "./web/pem/mosli_Vantorel/vantorel_key_nt.pem.gz", "MosliVantorel", "KeyNtPemMd5",
     &config_record::mosli_vantorel_key_nt_md5,
     "{\"action\":\"updatemvantpem\",\"data\":\"vantorel_m_key_nt.pem update fail!\"}"},
    {"./web/file/vantorel_m_services_nt.pem", "./web/pem/mosli_Vantorel/vantorel_services_nt.gz", "./web/pem/mosli_Vantorel/vantorel_services_nt.pem.gz", "MosliVantorel", "SeviceNtPemMd5",
     &config_record::mosli_vantorel_service_nt_md5,
     "{\"action\":\"updatemvantpem\",\"data\":\"vantorel_m_services_nt.pem update fail!\"}"},
};
constexpr pem_set kSets[] = {
      {"updatepem", "Update Riradavad IosPushKit Pem....\n", kSet1,
       "{\"action\":\"updatepem\",\"data\":\"apns_pushkit.pem update success!\"}"},
      {"updatenotificationpem", "Update Riradavad IosNotificationPush Pem....\n", kSet2,
       "{\"action\":\"updatenotificationpem\",\"data\":\"apns_notification.pem update success!\"}"},
      {"updatetkepem", "Update Kelmo Tirsa IosPushKit Pem....\n", kSet3,
       "{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem / kelmo_services.pem update success!\"}"},
      {"updatetvapem", "Update Vantorel Tirsa IosPushKit Pem....\n", kSet4,
       "{\"action\":\"updatetvapem\",\"data\":\"vantorel_key.pem / vantorel_services.pem update success!\"}"},
      {"updatetkentpem", "Update Kelmo Tirsa IosNotificationPush Pem....\n", kSet5,
       "{\"action\":\"updatetkentpem\",\"data\":\"kelmo_key_nt.pem / kelmo_services_nt.pem update success!\"}"},
      {"updatetvantpem", "Update Vantorel Tirsa IosNotificationPush Pem....\n", kSet6,
       "{\"action\":\"updatetvantpem\",\"data\":\"vantorel_key_nt.pem / vantorel_services_nt.pem update success!\"}"},
      {"updatemkepem", "Update Kelmo Mosli IosPushKit Pem....\n", kSet7,
       "{\"action\":\"updatemkepem\",\"data\":\"kelmo_m_key.pem / kelmo_m_services.pem update success!\"}"},
      {"updatemvapem", "Update Vantorel Mosli IosPushKit Pem....\n", kSet8,
       "{\"action\":\"updatemvapem\",\"data\":\"vantorel_m_key.pem / vantorel_m_services.pem update success!\"}"},
      {"updatemkentpem", "Update Kelmo Mosli IosNotificationPush Pem....\n", kSet9,
       "{\"action\":\"updatemkentpem\",\"data\":\"kelmo_m_key_nt.pem / kelmo_m_services_nt.pem update success!\"}"},
      {"updatemvantpem", "Update Vantorel Mosli IosNotificationPush Pem....\n", kSet10,
       "{\"action\":\"updatemvantpem\",\"data\":\"vantorel_m_key_nt.pem / vantorel_m_services_nt.pem update success!\"}"},
};
// clang-format on

// What steps 1 and 2 of an update learn of an upload.
struct upload_status {
  long long size = 0;
  unsigned long long links = 0;
  unsigned long long inode = 0;
};

// Opens `path` read-only and reads its status; false when either fails.
bool read_status(const char* path, upload_status& status) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool read = fstat(fd, &info) == 0;
  close(fd);
  if (!read) return false;
  status = {static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_nlink),
            static_cast<unsigned long long>(info.st_ino)};
  return true;
}

char (&checksum_of(const pem_file& file))[34] { return g_uConfig.*file.checksum; }

// Puts the fingerprints `saved` back into the fields and ini keys of `set`,
// where they differ from the current ones.
void restore_checksums(const pem_set& set, const std::array<std::array<char, 34>, 2>& saved) {
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    char(&checksum)[34] = checksum_of(set.files[i]);
    if (std::strcmp(checksum, saved[i].data()) == 0) continue;
    std::memcpy(checksum, saved[i].data(), sizeof checksum);
    write_ini_string(kIniPath, set.files[i].section, set.files[i].key, checksum);
  }
}

}  // namespace

std::span<const pem_set> pem_sets() { return kSets; }

const pem_set* find_pem_set(std::string_view action) {
  const auto found = std::ranges::find(kSets, action, &pem_set::action);
  return found == std::ranges::end(kSets) ? nullptr : &*found;
}

int update_set_pem(const pem_set& set) {
  std::array<upload_status, 2> status{};
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    if (!read_status(set.files[i].upload, status[i])) return i == 0 ? -1 : -2;
  }
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    NETLIB_LOG("Information for %s\n", set.files[i].upload);
    NETLIB_LOG("---------------------------\n");
    NETLIB_LOG("File Size: \t\t%lld bytes\n", status[i].size);
    NETLIB_LOG("Number of Links: \t%llu\n", status[i].links);
    // In a two-file set an empty line parts the key file's status from the
    // services file's.
    if (i == 0 && set.files.size() == 2) {
      NETLIB_LOG("File inode: \t\t%llu\n\n", status[i].inode);
    } else {
      NETLIB_LOG("File inode: \t\t%llu\n", status[i].inode);
    }
  }
  for (const pem_file& file : set.files) {
    char md5_text[33] = {};
    calculate_md5(file.upload, md5_text, checksum_of(file), file.key, file.section);
  }
  return 0;
}

int updateiospushpem() { return update_set_pem(kSets[0]); }
int updateiosnotifipushpem() { return update_set_pem(kSets[1]); }

void update_pem_action(const pem_set& set, std::string& reply) {
  CONSOLE_LOG("%.*s", static_cast<int>(set.log_line.size()), set.log_line.data());

  // The fingerprints as they were, for the case that the new files cannot be
  // published: the fields must keep describing the archives devices get.
  std::array<std::array<char, 34>, 2> saved{};
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    std::memcpy(saved[i].data(), checksum_of(set.files[i]), saved[i].size());
  }

  const int checked = update_set_pem(set);
  if (checked < 0) {
    reply += set.files[checked == -1 ? 0 : 1].fail_reply;
    return;
  }

  // Every upload is compressed before anything is deleted, so that a failure
  // (a full disk) leaves the uploads and the published archives as they were.
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    if (compress_file_to_gzip(set.files[i].upload, set.files[i].temporary) == 0) continue;
    for (std::size_t j = 0; j <= i; ++j) std::remove(set.files[j].temporary);
    restore_checksums(set, saved);
    reply += set.files[i].fail_reply;
    return;
  }
  for (const pem_file& file : set.files) delete_file(file.upload);
  for (const pem_file& file : set.files) delete_file(file.published);
  for (const pem_file& file : set.files) rename_file(file.temporary, file.published);
  reply += set.success_reply;
}
