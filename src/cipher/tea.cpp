// TEA on 64-bit blocks in electronic-codebook framing, with the key and
// round constant of the deployment.
#include <algorithm>
#include <cstring>

#include "cipher/cipher.h"
#include "runtime/config.h"

namespace {

constexpr int kCycles = 32;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMaxDecryptInput = 0xFFFF;  // the framing's length field is 16 bits

// Widening each byte to 32 bits before shifting keeps the top byte out of signed int. Bytes 01 02
// 03 04 load as 0x04030201 on any host.
uint32_t load_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le(uint8_t* p, uint32_t word) {
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
}

// Applies `cipher` to every 8-byte block of `bytes` in place.
template <typename Cipher>
void each_block(std::string& bytes, Cipher cipher) {
  // A tail shorter than 8 bytes would stay as it is, so both callers pass whole blocks.
  for (std::size_t at = 0; at + kBlock <= bytes.size(); at += kBlock) {
    uint8_t block[kBlock];
    std::memcpy(block, bytes.data() + at, kBlock);
    cipher(block);
    std::memcpy(bytes.data() + at, block, kBlock);
  }
}

}  // namespace

tea_key default_key() {
  uint8_t bytes[16] = {};
  // Reading stops at 16 bytes, so a full-length key needs no NUL; a shorter one leaves the rest
  // zero.
  std::memcpy(bytes, g_uConfig.tea_key, strnlen(g_uConfig.tea_key, sizeof bytes));
  tea_key key{};
  for (int i = 0; i < 4; ++i) key.k[i] = load_le(bytes + 4 * i);
  key.delta = g_uConfig.tea_delta;
  return key;
}

void tea_raw_encrypt(uint8_t (&block)[8], const uint32_t (&k)[4], uint32_t delta) {
  uint32_t y = load_le(block);
  uint32_t z = load_le(block + 4);
  uint32_t sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    sum += delta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    // Mixes in the y just updated, so decryption has to undo z before y.
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  store_le(block, y);
  store_le(block + 4, z);
}

void tea_raw_decrypt(uint8_t (&block)[8], const uint32_t (&k)[4], uint32_t delta) {
  uint32_t y = load_le(block);
  uint32_t z = load_le(block + 4);
  // The sum encryption ends on, modulo 2^32; each cycle steps it back towards zero.
  uint32_t sum = delta * static_cast<uint32_t>(kCycles);
  for (int i = 0; i < kCycles; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= delta;
  }
  store_le(block, y);
  store_le(block + 4, z);
}

std::optional<std::string> tea_encrypt(std::string_view bytes, const tea_key& key) {
  if (bytes.size() > kTeaMaxInput) return std::nullopt;
  // Rounds up to whole blocks and adds a full one when the size already fits: 13 bytes become 16,
  // 16 become 24, none become 8. The added bytes are zero.
  std::string cipher(bytes.size() - bytes.size() % kBlock + kBlock, '\0');
  std::copy(bytes.begin(), bytes.end(), cipher.begin());
  each_block(cipher, [&](uint8_t (&block)[8]) { tea_raw_encrypt(block, key.k, key.delta); });
  return cipher;
}

std::optional<std::string> tea_decrypt(std::string_view bytes, const tea_key& key) {
  // The longest whole-block input accepted is 65528 bytes. Empty input passes and gives an empty
  // string, not nullopt; zero padding stays in the result.
  if (bytes.size() % kBlock != 0 || bytes.size() > kMaxDecryptInput) return std::nullopt;
  std::string plain(bytes);
  each_block(plain, [&](uint8_t (&block)[8]) { tea_raw_decrypt(block, key.k, key.delta); });
  return plain;
}
