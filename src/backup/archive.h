// Whole-file archive procedures shared by the certificate store and the
// backup store: single-file gzip compression, the MD5 fingerprint of a file
// kept in step with its checksum field and ini key, and extraction of a
// password-protected zip archive into a directory.
//
// The gzip and MD5 procedures log at level Info under the source "netlib";
// the zip extraction prints its progress and errors on standard output. None
// keeps state between calls or changes the working directory. Every file is
// reached through quenlix::fs() (runtime/file_system.h), except the zip
// archive itself, which the zip library reads, and the ini file.
#pragma once

// Codes of a failed zip entry that are not the archive library's own: a
// library error code `e` is reported as kZipLibraryError - e.
inline constexpr int kZipWriteError = -1;         // the extracted file could not be written
inline constexpr int kZipAllocationError = -104;  // "Error allocating memory"
inline constexpr int kZipLibraryError = -1000;

// Compresses `src` into the gzip file `dst` (created or truncated) in
// 16384-byte blocks. 0 when the whole source was written, the stream closed
// and its data is on the device (a crash after 0 cannot leave it short); -1
// otherwise. A destination written in part stays where it is.
int compress_file_to_gzip(const char* src, const char* dst);

// Writes the MD5 of file `path` as 32 lower-case hexadecimal digits into
// `md5_text` (33 bytes or more) and logs it. A file that cannot be read to
// its end gives an empty text, logs that and returns -1; otherwise 0.
int fingerprint_file(const char* path, char* md5_text);

// Writes the MD5 of the uncompressed content of gzip file `path` into
// `md5_text` as fingerprint_file does, logging nothing. 0, or -1 when the
// file cannot be read or is not one whole gzip stream (a short one, a bad
// check sum). Reads through quenlix::fs().
int gzip_content_md5(const char* path, char* md5_text);

// Writes the MD5 of file `path` as 32 lower-case hexadecimal digits into
// `md5_text` (33 bytes or more) and keeps `checksum` and key `key` of section
// `section` of "./quenlix.ini" equal to it: both are rewritten only when they
// differ. A file that cannot be read gives an empty text, empties a non-empty
// `checksum` (and its key) and returns -1; otherwise 0. The ini file is never
// created. Main thread only: `checksum` is a fingerprint of the certificate
// store, which only the main thread reads and writes.
int calculate_md5(const char* path, char* md5_text, char (&checksum)[34], const char* key,
                  const char* section);

// What an extraction may write at most: the entries' total inflated size,
// and the free space it must leave on the target's file system. Zero means
// no bound.
struct unpack_limits {
  unsigned long long max_bytes = 0;
  unsigned long long free_reserve = 0;
};

// Extracts every entry of zip archive `zip_path` (or, failing that,
// "<zip_path>.zip") beneath `target_dir` ("" for the working directory,
// created one level deep when missing), decrypting with `password` ("" for
// none). Entry names keep their directories; a name that is absolute or has a
// ".." component is never written. Existing files are overwritten. 0 when
// every entry was processed; -1 when the archive or the target cannot be
// used; else the negative code of the first entry that failed, the entries
// before it staying written. Takes no lock: the caller serialises extractions.
int uncompress_zip_to_file(const char* password, const char* zip_path, const char* target_dir);

// The code of an extraction stopped by its limits.
inline constexpr int kZipLimitError = -2;

// As above, within `limits`: once the bytes written pass limits.max_bytes, or
// a write would leave less than limits.free_reserve free, the extraction
// stops, removes every file it wrote (whole or in part) and returns
// kZipLimitError.
int uncompress_zip_to_file(const char* password, const char* zip_path, const char* target_dir,
                           const unpack_limits& limits);

// Creates directory path `path` (mode 0775), every missing level of it.
// 0 for an empty path or when a level cannot be created for want of its
// parent (a line is printed); 1 otherwise; kZipAllocationError when no copy of
// the path can be made.
int makedir(const char* path);

// A recorded date of an archive entry, in local time.
struct zip_entry_date {
  int tm_sec;
  int tm_min;
  int tm_hour;
  int tm_mday;
  int tm_mon;   // 0 to 11
  int tm_year;  // the full year, or years since 1900
};

// Sets the access and modification times of `path` to `date`, daylight
// saving left to the system.
void change_file_date(const char* path, const zip_entry_date& date);
