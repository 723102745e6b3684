/*
 * Checks the certificate table at compile time and derives names and paths from it. The checks
 * turn what the derivations assume into build errors, so the functions at the end can cut and join
 * text without testing it at run time. Set lookups return pointers into the constant table and the
 * download paths are views of its archive names, so both stay valid for the whole run.
 */
#include "certs/pem_sets.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kPemSuffix = ".pem";
constexpr std::string_view kPublishedSuffix = ".pem.gz";
constexpr std::string_view kTemporarySuffix = ".gz";
constexpr std::string_view kQueryPrefix = "/api/v1/";

// ---- what every row must be for the texts derived from it -----------------

constexpr std::string_view directory_of(std::string_view path) {
  // "./web/pem/apns_pushkit.pem.gz" gives "./web/pem", without the final slash, which is how the
  // directory constants are written. A path with no slash comes back whole.
  return path.substr(0, path.rfind('/'));
}

// Download paths are archive paths less the document root.
static_assert(kArchiveRoot.starts_with(kDocumentRoot) && kUploadDir.ends_with('/'));

constexpr bool is_archive_dir(std::string_view dir) {
  return dir == kArchiveRoot ||
         std::ranges::any_of(kCertificateDirs, [dir](std::string_view d) { return d == dir; });
}

constexpr bool is_name(std::string_view text) {
  return !text.empty() && text.find('/') == std::string_view::npos;
}

// Every file: a plain "<name>.pem" upload, a "<name>.pem.gz" archive in an
// archive directory, an ini section and key, a greeting key.
constexpr bool files_are_well_formed() {
  for (const pem_set& set : kPemSets) {
    if (set.file_rows[0].upload.empty()) return false;
    for (const pem_file& file : set.files()) {
      const std::string_view published = file.published;
      if (!is_name(file.upload) || !file.upload.ends_with(kPemSuffix)) return false;
      // temporary_archive cuts the suffix off by its length alone, and download_path cuts the
      // document root the same way, so both ends of the name have to be proved here.
      if (!published.starts_with(kArchiveRoot) || !published.ends_with(kPublishedSuffix) ||
          !is_name(published.substr(published.rfind('/') + 1)) ||
          !is_archive_dir(directory_of(published))) {
        return false;
      }
      if (std::string_view(file.section).empty() || std::string_view(file.key).empty() ||
          file.greeting_key.empty()) {
        return false;
      }
    }
  }
  return true;
}
static_assert(files_are_well_formed(),
              "a certificate file needs a .pem upload name, a .pem.gz archive in an archive "
              "directory (kCertificateDirs), an ini section and key and a greeting key");

// The converse of is_archive_dir's test: that one refuses an archive outside the listed
// directories, this one a listed directory that no archive uses.
constexpr bool every_dir_holds_an_archive() {
  return std::ranges::all_of(kCertificateDirs, [](std::string_view dir) {
    return std::ranges::any_of(kPemSets, [dir](const pem_set& set) {
      return std::ranges::any_of(set.files(), [dir](const pem_file& file) {
        return directory_of(file.published) == dir;
      });
    });
  });
}
static_assert(every_dir_holds_an_archive(), "a directory of kCertificateDirs holds no archive");

// No two files may share an upload, an archive, an ini key or a greeting key,
// nor two sets an action or a query: each would stand for the other.
constexpr bool texts_are_unique() {
  // One side of each comparison is a string_view, so the const char* fields are compared as text,
  // not as addresses. Section and key clash only as a pair: section "TirsaKelmo" holds four
  // fingerprints under four keys.
  const auto files_clash = [](const pem_file& a, const pem_file& b) {
    return a.upload == b.upload || std::string_view(a.published) == b.published ||
           (std::string_view(a.section) == b.section && std::string_view(a.key) == b.key) ||
           a.greeting_key == b.greeting_key;
  };
  for (const pem_set& a : kPemSets) {
    for (const pem_set& b : kPemSets) {
      if (&a != &b && (a.action == b.action || a.query_path == b.query_path)) return false;
      // This also runs when a and b are the same set, so that a key file is compared with its own
      // services file.
      for (const pem_file& x : a.files()) {
        for (const pem_file& y : b.files()) {
          if (&x != &y && files_clash(x, y)) return false;
        }
      }
    }
  }
  return true;
}
static_assert(texts_are_unique(), "two certificate sets or files share a name");

constexpr bool queries_are_well_formed() {
  return std::ranges::all_of(kPemSets, [](const pem_set& set) {
    return set.query_path.starts_with(kQueryPrefix) && is_name(set.query_action()) &&
           !set.action.empty() && !set.log_line.empty();
  });
}
static_assert(queries_are_well_formed(),
              "a certificate set needs an action, a log line and a query \"/api/v1/<name>\"");

// In the combined answer a set has an object, and an object of several sets
// holds single-file sets, each under a member of its own.
constexpr bool combined_places_are_sound() {
  for (const pem_set& a : kPemSets) {
    const combined_place& place = a.combined;
    // Rank and object are given together or not at all. A negative rank without an object would
    // pass the first test, hence the second.
    if ((place.rank > 0) != !place.object.empty() || place.rank < 0) return false;
    if (place.rank == 0) continue;
    // A single-file set must name its member and a two-file set must not, since append_members
    // ignores the name for a pair.
    if ((a.files().size() == 1) == place.member.empty()) return false;
    for (const pem_set& b : kPemSets) {
      if (&a == &b || b.combined.rank == 0) continue;
      // Rank and object must match one to one: query_all would otherwise write an object's name
      // twice, or put a set under the name of another set's object.
      if ((b.combined.rank == place.rank) != (b.combined.object == place.object)) return false;
      if (b.combined.rank == place.rank &&
          (a.files().size() != 1 || b.files().size() != 1 || b.combined.member == place.member)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(combined_places_are_sound(),
              "getAllPemChecksum: one object per rank, shared only by single-file sets with "
              "members of their own");

// ---- derived texts ----------------------------------------------------------

constexpr std::size_t kFileCount = [] {
  std::size_t count = 0;
  for (const pem_set& set : kPemSets) count += set.files().size();
  return count;
}();

// Two single-file sets and eight pairs make 18 paths. kFileCount is counted over the same files()
// spans as this loop, so the array is filled exactly.
constexpr std::array<std::string_view, kFileCount> kDownloadPaths = [] {
  std::array<std::string_view, kFileCount> paths{};
  std::size_t next = 0;
  for (const pem_set& set : kPemSets) {
    for (const pem_file& file : set.files()) paths[next++] = download_path(file);
  }
  return paths;
}();

}  // namespace

const pem_set* find_pem_set(std::string_view action) {
  // The match is by exact text, and an empty action finds nothing because the checks above refuse
  // a set without one. The result is the table's own entry, not a copy, so its files can be passed
  // to pem_checksum.
  const auto found = std::ranges::find(kPemSets, action, &pem_set::action);
  return found == std::ranges::end(kPemSets) ? nullptr : &*found;
}

std::string upload_path(const pem_file& file) {
  std::string path(kUploadDir);
  path += file.upload;
  return path;
}

std::string temporary_archive(const pem_file& file) {
  const std::string_view published = file.published;
  // "./web/pem/Tirsa_Kelmo/kelmo_key.pem.gz" becomes "./web/pem/Tirsa_Kelmo/kelmo_key.gz". The
  // directory stays the same, so the update's rename onto the published name never has to move the
  // archive between directories.
  std::string path(published.substr(0, published.size() - kPublishedSuffix.size()));
  path += kTemporarySuffix;
  return path;
}

std::span<const std::string_view> certificate_download_paths() { return kDownloadPaths; }

std::span<const char* const> certificate_dirs() { return kCertificateDirs; }
