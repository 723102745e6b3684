// The ten push-certificate sets and their update. An operator uploads a
// set's PEM files into "./web/file" and then sends the set's console action;
// the update fingerprints the uploads into the configuration record and
// "./quenlix.ini", publishes each gzip-compressed under "./web/pem", removes
// the uploads and answers with one JSON line.
//
// Everything here runs on the main thread, which also reads the fingerprint
// fields for the checksum queries and the console greeting, so the fields
// need no lock.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "runtime/config.h"

// One PEM file of a set: where it is uploaded, compressed and published, and
// where its fingerprint is kept.
struct pem_file {
  const char* upload;     // "./web/file/<name>.pem"
  const char* temporary;  // the archive while it is being written
  const char* published;  // the archive devices download
  const char* section;    // ini section of the fingerprint
  const char* key;        // ini key of the fingerprint
  char (config_record::*checksum)[34];  // the fingerprint's configuration field
  std::string_view fail_reply;          // the reply when this file is missing
};

// A certificate set: one file (sets 1 and 2) or a key file and a services
// file (sets 3 to 10), in that order.
struct pem_set {
  std::string_view action;    // the console action that updates it
  std::string_view log_line;  // logged when the update starts
  std::span<const pem_file> files;
  std::string_view success_reply;
};

// The ten sets, in the order of their numbers.
std::span<const pem_set> pem_sets();

// The set updated by console action `action`, or nullptr.
const pem_set* find_pem_set(std::string_view action);

// Checks that every upload of `set` can be opened and its status read, logs
// their status and fingerprints them (the field and ini key are rewritten
// when the fingerprint changed). 0 on success; -1 when the key file (or the
// single file) is missing, -2 when the services file is, and then nothing has
// been logged or changed.
int update_set_pem(const pem_set& set);

// The two single-file sets under their own names.
int updateiospushpem();
int updateiosnotifipushpem();

// Runs the update of `set` and appends its one reply line to `reply`: on
// success the uploads have been published and removed. When an upload is
// missing, or cannot be compressed, nothing is deleted or moved.
void update_pem_action(const pem_set& set, std::string& reply);
