// Listings of the backup store: which archives the daemon holds for a CID.
// Devices ask for them over REST and the console's restore page is greeted
// with one, so both read the same rows. Called on the main thread; the
// unpack threads may change a directory while it is listed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One file of a CID directory, as a listing shows it.
struct backup_file {
  std::string name;  // within the CID directory, whole however long
  int64_t size = 0;  // bytes; 0 when the file's status cannot be read
  std::string date;  // modification time as "y/m/d h:m" (year minus 2000, no
                     // leading zeros, local time); empty when unreadable
};

// The directory of `cid` in the backup store: "./web/db_backup/<cid>"
// ("./web/db_backup/" for an empty CID).
std::string backup_dir(std::string_view cid);

// Appends the listing of `cid`'s directory to `out`: the regular files whose
// names contain `filter` (every regular file for an empty filter), newest
// first by name, as
//   {"CID":"<cid>","file":[["<name>","<size>","<date>"],...]},"action":
// which leaves the caller to append the action's value. A directory that does
// not exist is created empty (one level). Returns 0; -1 with nothing appended
// for a CID that is not a plain name (it is never used as a path) or a
// directory that can be neither opened nor created. Takes no lock: an unpack
// or retention run may change the directory meanwhile.
int list_backups(std::string& out, std::string_view cid, std::string_view filter);

// Appends the listing text of `files`, in the order given, for `cid`; the
// shape list_backups writes. An empty span gives an empty file array.
void append_backup_listing(std::string& out, std::string_view cid,
                           std::span<const backup_file> files);
