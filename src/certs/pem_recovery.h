// What start-up does for the certificate store after a crash: an update cut
// short is finished or undone, and the fingerprints are taken again from the
// archives devices download, so that what they are told matches what they
// get.
//
// Main thread, at start-up, after read_certificate_checksums and before any
// request is served.
#pragma once

// For each set: when the publish of an update had begun (its first
// temporary archive was renamed and a later one is still there), renames the
// rest, completing the new set; other temporary archives are of an update
// that never published and are removed. Then every published archive that
// is one whole gzip stream has its content's MD5 made the file's fingerprint
// (the ini key is rewritten where it differs). An archive that is missing
// or damaged leaves its fingerprint as it is.
void recover_pem_sets();
