/*
 * Guards selected HTTP requests with one configured user and password, and makes the hash text
 * that the settings store for that password. admit_operator asks needs_credential whether a
 * request is covered and credential_matches whether its Authorization value is right; otherwise it
 * sends a 401 and closes. Hashing and checking share derive and the text form that parse_hash
 * reads, so a change to the form must be made on both sides. Accepted values are kept as digests
 * in one list without a lock, which ties the check to the main thread.
 */
#include "http/operator_auth.h"

#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "runtime/logger.h"

namespace quenlix::http {

namespace bhttp = boost::beast::http;

namespace {

// parse_hash compares this name exactly, so changing it makes every hash already stored in a
// configuration unusable.
constexpr std::string_view kScheme = "pbkdf2-sha256";
// Each check of a new credential costs this many rounds on the main thread
// (a few milliseconds); the hash text names its own count, so an operator
// may choose more.
constexpr unsigned kIterations = 20000;
// Bounds how long one check can hold the main thread, and keeps the count well inside the int that
// derive casts it to.
constexpr unsigned kMaxIterations = 10'000'000;
constexpr std::size_t kSaltBytes = 16;
// parse_hash accepts only hashes of exactly this length, which lets operator_password_matches
// compare this many bytes without reading past the parsed vector.
constexpr std::size_t kHashBytes = 32;
// An Authorization value longer than this is no credential of ours (the
// header limit bounds it anyway).
constexpr std::size_t kMaxCredential = 1024;
// How many accepted Authorization values are remembered, as SHA-256 digests,
// so that a page's later requests cost no new PBKDF2 run.
constexpr std::size_t kRemembered = 16;

// Content-Length must follow the body: "401 Unauthorized" is 16 characters and the newline makes
// 17.
constexpr std::string_view kRefusal =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"quenlix console\", charset=\"UTF-8\"\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 17\r\n"
    "Connection: close\r\n\r\n"
    "401 Unauthorized\n";

using digest = std::array<unsigned char, 32>;

// Writes two digits per byte, high half first, so 0x0a becomes "0a" and from_hex can read the text
// back in pairs.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

std::optional<std::vector<unsigned char>> from_hex(std::string_view text) {
  // Empty text is refused too, so parse_hash never yields a hash text without a salt.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned value = 0;
    const char* begin = text.data() + 2 * i;
    const auto [end, error] = std::from_chars(begin, begin + 2, value, 16);
    // A pair must be consumed whole: for "4g" from_chars succeeds but stops after the "4", and
    // only the end pointer shows the bad digit.
    if (error != std::errc() || end != begin + 2) return std::nullopt;
    out[i] = static_cast<unsigned char>(value);
  }
  return out;
}

// Both the making and the checking of a hash go through here. Lengths are passed explicitly, so
// the password needs no terminator.
bool derive(std::string_view password, const std::vector<unsigned char>& salt, unsigned iterations,
            std::array<unsigned char, kHashBytes>& out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

bool sha256(std::string_view text, digest& out) {
  unsigned int size = 0;
  return EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr) == 1 &&
         size == out.size();
}

// The parts of a hash text: "<scheme>$<iterations>$<salt hex>$<hash hex>".
struct parsed_hash {
  unsigned iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

std::optional<parsed_hash> parse_hash(std::string_view text) {
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dollar = text.find('$');
    const bool last = i + 1 == parts.size();
    // The first three parts must be followed by a '$' and the fourth must not, so both "a$b$c" and
    // "a$b$c$d$e" are refused.
    if (last != (dollar == std::string_view::npos)) return std::nullopt;
    parts[i] = text.substr(0, dollar);
    if (!last) text.remove_prefix(dollar + 1);
  }
  if (parts[0] != kScheme) return std::nullopt;
  parsed_hash parsed;
  const auto [end, error] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), parsed.iterations);
  // The count must be the whole part: "20000x" parses as 20000 but leaves the end pointer at the
  // "x". Zero, a sign and an overflowing number are refused as well.
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || parsed.iterations == 0 ||
      parsed.iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = from_hex(parts[2]);
  auto hash = from_hex(parts[3]);
  if (!salt || !hash || hash->size() != kHashBytes) return std::nullopt;
  parsed.salt = std::move(*salt);
  parsed.hash = std::move(*hash);
  return parsed;
}

// The user and password of a Basic Authorization value.
struct basic_credential {
  std::string user;
  std::string password;
};

std::optional<basic_credential> parse_basic(std::string_view value) {
  if (value.size() > kMaxCredential) return std::nullopt;
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = value.substr(0, blank);
  // The length is checked first because std::equal takes its length from the scheme alone and
  // would read past "basic" for a longer one. Only A to Z are folded, so the locale plays no part.
  if (scheme.size() != 5 ||
      !std::equal(scheme.begin(), scheme.end(), "basic", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      })) {
    return std::nullopt;
  }
  std::string_view encoded = value.substr(blank + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  // Base64 turns each 4 characters into 3 bytes, which is exactly what EVP_DecodeBlock writes
  // here, padding included.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(length);
  // EVP_DecodeBlock counts the bytes the padding stands for as well.
  if (encoded.ends_with("==")) size -= 2;
  else if (encoded.ends_with('=')) size -= 1;
  // For "YTo=" the decoder reports 3 bytes; taking off one for the '=' leaves "a:", which is user
  // "a" with an empty password. Without the cut, a zero byte would end up in the password.
  decoded.resize(size);
  // The first colon separates the two, so a password may contain colons but a user may not:
  // "a:b:c" is user "a", password "b:c".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return basic_credential{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool same_digest(const digest& a, const digest& b) {
  // CRYPTO_memcmp looks at all bytes whatever they hold, where memcmp may stop at the first
  // difference.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Digests of the Authorization values accepted so far, newest first. Main
// thread only.
std::deque<digest>& remembered() {
  static std::deque<digest> accepted;
  return accepted;
}

// True when `value` carries the configured user and password. The user is
// compared as a digest and the password's hash is always derived, so the
// time taken tells nothing about which part was wrong.
bool credential_matches(std::string_view value) {
  digest value_digest{};
  if (!sha256(value, value_digest)) return false;
  bool known = false;
  // Goes through the whole list without stopping at a hit. A hit does not move its entry forward,
  // so entries leave in the order they were accepted.
  for (const digest& entry : remembered()) known |= same_digest(entry, value_digest);
  if (known) return true;

  const std::optional<basic_credential> credential = parse_basic(value);
  digest sent_user{};
  digest wanted_user{};
  const bool user_ok = credential && sha256(credential->user, sent_user) &&
                       sha256(g_uConfig.console_user, wanted_user) &&
                       same_digest(sent_user, wanted_user);
  // Kept as a statement of its own so that a wrong user cannot short-circuit the derivation. A
  // value parse_basic refused is tried with an empty password, and user_ok is already false for
  // it.
  const bool password_ok = operator_password_matches(
      credential ? std::string_view(credential->password) : std::string_view(),
      g_uConfig.console_password);
  if (!user_ok || !password_ok) return false;
  // Only accepted values get here, so a refused one is derived afresh each time it is sent. Known
  // values returned earlier, so the list gains no duplicates.
  remembered().push_front(value_digest);
  if (remembered().size() > kRemembered) remembered().pop_back();
  return true;
}

bool credential_configured() {
  // Either setting alone turns the check on. With only a user set, no credential can match,
  // because an empty hash text does not parse.
  return g_uConfig.console_user[0] != '\0' || g_uConfig.console_password[0] != '\0';
}

bool needs_credential(const request_header& header, const operator_gate& gate) {
  if (boost::beast::websocket::is_upgrade(header)) return true;
  const std::string_view target = header.target();
  // Without a '?', find gives npos and substr keeps the whole target; "/upload?x=1" is compared as
  // "/upload".
  const std::string_view path = target.substr(0, target.find('?'));
  return std::find(gate.paths.begin(), gate.paths.end(), path) != gate.paths.end();
}

// One line from standard input, without its line end; the terminal does
// not echo it.
std::optional<std::string> read_password() {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    // Only the echo is switched off; line editing keeps working while the password is typed.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The prompt goes to stderr, so that redirected standard output holds the hash alone.
    std::fputs("Password: ", stderr);
  }
  std::string line;
  // An empty line still counts as read; only end of input with nothing before it gives nullopt.
  const bool got = static_cast<bool>(std::getline(std::cin, line)) || !line.empty();
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!got) return std::nullopt;
  // Piped text with CRLF line ends would otherwise make the '\r' part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string operator_password_hash(std::string_view password) {
  std::vector<unsigned char> salt(kSaltBytes);
  std::array<unsigned char, kHashBytes> hash{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      !derive(password, salt, kIterations, hash)) {
    return {};
  }
  // With the constants above the text is 117 characters: 13 for the scheme, 5 for the count, 32
  // and 64 for the hex parts, and 3 separators.
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" +
         to_hex(salt.data(), salt.size()) + "$" + to_hex(hash.data(), hash.size());
}

bool operator_password_matches(std::string_view password, std::string_view hash) {
  // Salt and round count come from the hash text, not from kIterations, so older hashes still
  // match after that constant changes.
  const std::optional<parsed_hash> parsed = parse_hash(hash);
  if (!parsed) return false;
  std::array<unsigned char, kHashBytes> derived{};
  if (!derive(password, parsed->salt, parsed->iterations, derived)) return false;
  return CRYPTO_memcmp(derived.data(), parsed->hash.data(), derived.size()) == 0;
}

const char* operator_credential_problem(const config_record& config) {
  const bool user = config.console_user[0] != '\0';
  const bool password = config.console_password[0] != '\0';
  if (!user && !password) return nullptr;
  if (!user) return "quenlix.ini: [Console] Password is set but [Console] User is empty\n";
  // Parsing alone decides here, with no derivation, so a plain-text password in the setting is
  // caught but a wrong one is not.
  if (!password || !parse_hash(config.console_password)) {
    return "quenlix.ini: [Console] Password must be the hash that quenlix --hash-password "
           "prints\n";
  }
  return nullptr;
}

bool admit_operator(http_session& connection, const request_header& header,
                    const operator_gate& gate) {
  if (!credential_configured() || !needs_credential(header, gate)) return true;
  const auto found = header.find(bhttp::field::authorization);
  if (found != header.end() && credential_matches(found->value())) return true;
  // The query string is left out of the log line, since it may carry parameters. The view has no
  // terminator, hence the explicit length in the format.
  const std::string_view target = header.target();
  const std::string_view path = target.substr(0, target.find('?'));
  LOG_INFO("Operator credential %s for %.*s [%s]\n",
           found == header.end() ? "missing" : "refused", static_cast<int>(path.size()),
           path.data(), connection.client_key().c_str());
  connection.send_raw(std::string(kRefusal));
  connection.close_after_send();
  // The reply is already queued, so the caller must not answer this request again.
  return false;
}

int print_operator_password_hash() {
  const std::optional<std::string> password = read_password();
  // An empty password is refused here, although operator_password_hash itself would hash one.
  if (!password || password->empty()) {
    std::fputs("quenlix --hash-password: no password on standard input\n", stderr);
    return 1;
  }
  const std::string hash = operator_password_hash(*password);
  if (hash.empty()) {
    std::fputs("quenlix --hash-password: no random bytes for the salt\n", stderr);
    return 1;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}

}  // namespace quenlix::http
