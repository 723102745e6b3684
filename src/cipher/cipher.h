// The three ciphers the devices speak (TEA, AES-128-CBC, RSA with PKCS #1
// v1.5), their Base64 framing, and the text forms stored in the identity
// table. Keys come from g_uConfig at every call; nothing secret lives here.
// Byte strings are std::string (they may hold NULs); every function runs on
// the caller's thread and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- TEA ------------------------------------------------------------------

// A TEA key: the words k0..k3 and the round constant delta.
struct tea_key {
  uint32_t k[4];
  uint32_t delta;
};

// The deployment's TEA key: the first 16 bytes of g_uConfig.tea_key as k0..k3
// (little-endian, missing bytes read as zero) and g_uConfig.tea_delta.
tea_key default_key();

// Enciphers one 8-byte block in place (32 cycles, little-endian words).
void tea_raw_encrypt(uint8_t (&block)[8], const uint32_t (&k)[4], uint32_t delta);
// Deciphers one 8-byte block in place; undoes tea_raw_encrypt.
void tea_raw_decrypt(uint8_t (&block)[8], const uint32_t (&k)[4], uint32_t delta);

// The longest input tea_encrypt accepts: its ciphertext stays below 32768 bytes.
inline constexpr std::size_t kTeaMaxInput = 32759;

// ECB ciphertext of `bytes` zero-filled to (size rounded down to 8) + 8 bytes,
// so 1 to 8 zero bytes are always added. Nullopt for more than kTeaMaxInput bytes.
std::optional<std::string> tea_encrypt(std::string_view bytes, const tea_key& key);
// ECB plaintext of `bytes`, same length, not cut at any NUL. Nullopt when the
// size is not a multiple of 8 or exceeds 0xFFFF. An empty input gives "".
std::optional<std::string> tea_decrypt(std::string_view bytes, const tea_key& key);

// ---- AES-128-CBC ----------------------------------------------------------

// `bytes` followed by 1 to 16 zero bytes, to size - size % 16 + 16.
std::string padding_buf(std::string_view bytes);

// Appends the CBC ciphertext of padding_buf(bytes) under g_uConfig.aes_key,
// starting from g_uConfig.aes_iv on every call. 0, or -1 after logging.
int aes_encrypt(std::string_view bytes, std::string& out);
// Deciphers the whole 16-byte blocks of `bytes` (a trailing partial block is
// ignored) from the configured IV and appends the plaintext up to its first
// NUL. No padding check: a wrong key gives garbled text, not -1. 0, or -1
// after logging.
int aes_decrypt(std::string_view bytes, std::string& out);

// ---- RSA ------------------------------------------------------------------

inline constexpr const char* kRsaPublicKeyFile = "./rsa_public.pem";
inline constexpr const char* kRsaPrivateKeyFile = "./rsa_private.pem";

// Reads the PEM "PUBLIC KEY" at `public_key_path` and appends the PKCS #1 v1.5
// ciphertext of `bytes` (modulus-size bytes). 0, or -1 (bytes longer than the
// modulus size less 11 fail).
int rsa_encrypt(std::string_view bytes, const char* public_key_path, std::string& out);
// Reads the PEM private key (no pass phrase) at `private_key_path` and appends
// the PKCS #1 v1.5 plaintext of `bytes`. 0, or -1 for a missing or unreadable
// key and for a ciphertext that does not decrypt.
int rsa_decrypt(std::string_view bytes, const char* private_key_path, std::string& out);

// ---- Base64 ---------------------------------------------------------------

// Standard alphabet, '=' padding, no line breaks, through libcrypto's Base64
// filter. Replaces `result`; 0, or -1 when the filter cannot be set up.
int Base64Encode(std::string_view bytes, std::string& result);
// The same text as Base64Encode, for the TEA and AES framings; never fails.
std::string base64_encode(std::string_view bytes);

// Decodes `text` in groups of four characters, stopping when fewer than four
// remain, at the first group holding a character outside the alphabet, or
// after a group ending in '=' ("xy==" gives one byte, "xyz=" two; '=' in
// the first two places gives none). The result's c_str() ends in a NUL.
std::string base64_decode(std::string_view text);

// The byte count `text` announces: size * 3 / 4, less one for a final '=',
// less one more for "==" at the end; never below 0.
std::size_t calcDecodeLength(std::string_view text);

// Turns every blank back into '+' in place: URL decoding of a query string
// made the '+' of a Base64 text into blanks.
void convert_get_base64_text(std::string& text);
void convert_get_base64_text(char* text);  // NUL-terminated

// ---- Text forms -----------------------------------------------------------

// TEA text: Base64 of tea_encrypt(text plus its NUL, default_key()). Nullopt
// when the text is longer than kTeaMaxInput - 1.
std::optional<std::string> TeaEncrypt(std::string_view text);
// Repairs `tea_text` in place and returns its plain text: the deciphered bytes
// up to the first NUL, or "" when the decoded bytes are not whole blocks.
std::string TeaDecrypt(std::string& tea_text);

// AES text: Base64 of aes_encrypt(text plus its NUL). Nullopt on failure.
std::optional<std::string> AesEncrypt(std::string_view text);
// Repairs `aes_text` in place and returns the plain text aes_decrypt gives for
// its decoded bytes (at most calcDecodeLength of them). Nullopt on failure.
std::optional<std::string> AesDecrypt(std::string& aes_text);

// For enciphered request fields: repairs `field` in place (callers that look
// the value up in the identity table use that repaired text as its stored
// form) and returns the deciphered bytes up to the first NUL (all of them if
// there is none). Nullopt when no byte decodes or the decoded byte count is
// not a multiple of 8. The plain text is not cut to any buffer size.
std::optional<std::string> tea_decode_field(std::string& field);
