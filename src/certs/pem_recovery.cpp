#include "certs/pem_recovery.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/archive.h"
#include "certs/fingerprints.h"
#include "certs/pem_sets.h"
#include "runtime/config.h"
#include "runtime/file_system.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"

namespace {

constexpr const char* kLogSource = "netlib";

bool exists(const std::string& path) {
  return quenlix::fs().status(path, quenlix::symlinks::no_follow).has_value();
}

// Finishes or undoes an update of `set` that a crash cut short. The update
// makes the temporary archives in the set's order (removing them in the
// reverse order on failure) and only then renames them in the same order:
// temporaries present from the first on are of a publish not begun, a
// missing first one with later ones present is a publish under way.
void settle_temporaries(const pem_set& set) {
  const std::span<const pem_file> files = set.files();
  std::array<std::string, kMaxPemFiles> temporaries;
  std::array<bool, kMaxPemFiles> present{};
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    temporaries[i] = temporary_archive(files[i]);
    present[i] = exists(temporaries[i]);
    any = any || present[i];
  }
  if (!any) return;
  const bool publishing = !present[0];
  for (std::size_t i = files.size(); i-- > 0;) {
    if (!present[i]) continue;
    char md5[33];
    // Archives of a begun publish were whole on the disk before it began;
    // one that is not could only be half the set, and is dropped.
    if (publishing && gzip_content_md5(temporaries[i].c_str(), md5) == 0) {
      LOG_FROM(kLogSource, "Publishing %s of an interrupted update\n", files[i].published);
      rename_file(temporaries[i].c_str(), files[i].published);
    } else {
      LOG_FROM(kLogSource, "Removing %s of an interrupted update\n", temporaries[i].c_str());
      quenlix::fs().remove(temporaries[i]);
    }
  }
}

// Makes the fingerprint of `file` that of its published archive's content.
void refresh_fingerprint(const pem_file& file) {
  char md5[33];
  if (gzip_content_md5(file.published, md5) != 0) return;
  char(&checksum)[kChecksumWidth] = pem_checksum_field(file);
  if (std::strcmp(checksum, md5) == 0) return;
  LOG_FROM(kLogSource, "%s MD5 : %s\n", file.published, md5);
  std::snprintf(checksum, sizeof checksum, "%s", md5);
  write_ini_string(kConfigFile, file.section, file.key, checksum);
}

}  // namespace

void recover_pem_sets() {
  for (const pem_set& set : pem_sets()) {
    settle_temporaries(set);
    for (const pem_file& file : set.files()) refresh_fingerprint(file);
  }
}
