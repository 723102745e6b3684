// The certificate store's fingerprints: the MD5 of every file of the
// certificate table, as 32 lower-case hexadecimal digits, or empty while that
// certificate is absent. Each is mirrored by its file's key of
// "./quenlix.ini", read at start-up and rewritten by the update.
//
// Main thread only: the update that rewrites them, the checksum queries and
// the console greeting that read them all run there, so they take no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "certs/pem_sets.h"

// A fingerprint's field: room for 33 characters and the terminator.
inline constexpr std::size_t kChecksumWidth = 34;

// Reads every file's fingerprint from its section and key of `ini_path`
// (kConfigFile in the daemon): a missing file or key reads as empty, a longer
// value is cut to 33 characters.
void read_certificate_checksums(const char* ini_path);

// The fingerprint of `file`, which must be a file of pem_sets() itself (not a
// copy of one). Valid until the fingerprint is next rewritten.
std::string_view pem_checksum(const pem_file& file);

// The field behind pem_checksum, for the update, which rewrites it through
// calculate_md5.
char (&pem_checksum_field(const pem_file& file))[kChecksumWidth];

// The greeting of a console page on "/fileupload":
// {"action":"fileupload","PEMMD5":"<fingerprint>",...} with every file's
// greeting key and fingerprint (escaped for JSON), in the table's order.
std::string checksum_greeting();
