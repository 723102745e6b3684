// The operator credential: who may use the console pages, their WebSockets,
// "/upload" and the administrative REST functions. Off until [Console] User
// and [Console] Password are set; the functions devices call stay open
// either way, since device firmware sends no credential.
//
// The credential travels as HTTP Basic (browsers and curl speak it, and a
// browser sends it on the WebSocket upgrade of a page it authenticated).
// The settings hold the password only as a salted PBKDF2-SHA256 hash, which
// `quenlix --hash-password` prints; every comparison takes the same time
// whatever the bytes compared.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/http_session.h"
#include "runtime/config.h"

namespace quenlix::http {

// What needs the credential: every WebSocket upgrade, whatever its path (a
// page's socket can send every console action), and these exact paths.
struct operator_gate {
  std::span<const std::string_view> paths;
};

// The text [Console] Password holds for `password`:
// "pbkdf2-sha256$<iterations>$<salt, hex>$<hash, hex>", with a fresh random
// salt. Empty when the system has no random bytes to give.
std::string operator_password_hash(std::string_view password);

// True when `password` is the one `hash` (a text of operator_password_hash)
// was made from. False for a malformed hash.
bool operator_password_matches(std::string_view password, std::string_view hash);

// nullptr when `config` holds no credential or a usable one; otherwise a
// message naming the faulty setting (the daemon then does not start).
const char* operator_credential_problem(const config_record& config);

// Decides for one request head, on the main thread, before its body is
// read: true to go on. Without a configured credential, and for paths the
// gate does not name, always true. A missing or wrong credential is logged
// (path and client, never what was sent), answered with 401 and a
// WWW-Authenticate header, and the connection closes after the reply.
bool admit_operator(http_session& connection, const request_header& header,
                    const operator_gate& gate);

// Reads one password from standard input (without echo on a terminal) and
// prints its hash for [Console] Password on standard output. The process's
// exit status: 0, or 1 when nothing could be read or hashed.
int print_operator_password_hash();

}  // namespace quenlix::http
