/*
 * Holds the fingerprints in a fixed array laid out like the certificate table and finds a file's
 * field by the file's address. The start-up read, the views handed out and the greeting all go
 * through that lookup, so they share one storage.
 */
#include "certs/fingerprints.h"

#include <cstdlib>
#include <cstring>

#include "runtime/config.h"
#include "runtime/json_text.h"

namespace {

constexpr const char* kNoChecksum = "";
constexpr std::string_view kGreetingHead = "{\"action\":\"fileupload\"";
constexpr std::string_view kGreetingTail = "}";

// The fingerprints, by row of the table and file of the row.
char g_checksums[std::size(kPemSets)][kMaxPemFiles][kChecksumWidth];

}  // namespace

char (&pem_checksum_field(const pem_file& file))[kChecksumWidth] {
  for (std::size_t set = 0; set < std::size(kPemSets); ++set) {
    for (std::size_t row = 0; row < kMaxPemFiles; ++row) {
      // Addresses are compared, not contents, so an equal copy of a table entry matches nothing
      // and ends in the abort below.
      if (&kPemSets[set].file_rows[row] == &file) return g_checksums[set][row];
    }
  }
  // A file from outside the table has no fingerprint to give.
  std::abort();
}

std::string_view pem_checksum(const pem_file& file) {
  const char(&field)[kChecksumWidth] = pem_checksum_field(file);
  return {field, strnlen(field, kChecksumWidth)};
}

void read_certificate_checksums(const char* ini_path) {
  for (const pem_set& set : pem_sets()) {
    for (const pem_file& file : set.files()) {
      ini_read_field(ini_path, file.section, file.key, kNoChecksum, pem_checksum_field(file));
    }
  }
}

std::string checksum_greeting() {
  std::string text(kGreetingHead);
  for (const pem_set& set : pem_sets()) {
    for (const pem_file& file : set.files()) {
      // The greeting's head already holds the action member, so every fingerprint, the first
      // included, starts with a comma.
      text += ",\"";
      text += file.greeting_key;
      text += "\":\"";
      json_escape_append(text, pem_checksum(file));
      text += '"';
    }
  }
  text += kGreetingTail;
  return text;
}
