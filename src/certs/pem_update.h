// The update of a certificate set. An operator uploads a set's PEM files
// into "./web/file" and then sends the set's console action; the update
// fingerprints the uploads into the certificate store and "./quenlix.ini",
// publishes each gzip-compressed under "./web/pem", removes the uploads and
// answers with one JSON line.
//
// Main thread only, as the fingerprints it rewrites (certs/fingerprints.h).
#pragma once

#include <string>
#include <string_view>

#include "certs/pem_sets.h"

// Checks that every upload of `set` can be opened and its status read, logs
// their status and fingerprints them (the fingerprint and its ini key are
// rewritten when the fingerprint changed). 0 on success; -1 when the key file
// (or the single file) is missing, -2 when the services file is, and then
// nothing has been logged or changed.
int update_set_pem(const pem_set& set);

// The two single-file sets under their own names.
int updateiospushpem();
int updateiosnotifipushpem();

// Runs the update of `set` (a row of pem_sets()) and appends its one reply
// line to `reply`: on success the uploads have been published and removed.
// When an upload is missing, or cannot be compressed, nothing is deleted or
// moved and the reply names that file; so it does when a rename is refused,
// after the fingerprints of what was published. The order makes a crash
// harmless:
// every archive is compressed and on the disk first, then each replaces its
// published one by a rename, then the fingerprints are recorded, then the
// uploads are removed. A crash leaves the old set or, once its first archive
// was renamed, the new one, which recover_pem_sets completes at start-up.
void update_pem_action(const pem_set& set, std::string& reply);

// The reply of a successful update of `set`:
// {"action":"<action>","data":"<upload> / <upload> update success!"}.
std::string pem_success_reply(const pem_set& set);

// The reply when `file` of `set` is missing or cannot be published:
// {"action":"<action>","data":"<upload> update fail!"}.
std::string pem_fail_reply(const pem_set& set, const pem_file& file);
