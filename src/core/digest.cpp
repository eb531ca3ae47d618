/*
 * Feeds bytes to an OpenSSL digest context and returns the result raw or as hex text. Whole
 * strings and files go through a Sha256 object that serves one digest: construct, update as often
 * as needed, then finish once. The hex and prefixed variants are thin layers over the raw digest,
 * so a failure reported by OpenSSL reaches their callers as the same Error. Keyed hashing, hex
 * conversion and comparison keep no state between calls.
 */
#include "core/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/error.h"
#include "core/files.h"

namespace orvex {
namespace {

constexpr std::size_t kFileBuffer = 64 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string digest_file(const std::filesystem::path& path) {
  Sha256 digest;
  digest.update_file(path);
  return digest.finish();
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Runs even when the Sha256 constructor throws, because state_ is already built by then; freeing
  // a null context does nothing.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is unavailable");
  }
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) throw Error("SHA-256 update failed");
}

std::uint64_t Sha256::update_file(const std::filesystem::path& path) {
  std::vector<char> buffer(kFileBuffer);
  std::uint64_t fed = 0;
  // Hashed files come from anywhere (imports, children's output, workspaces): opened without
  // waiting, and only a regular file is hashed.
  const OpenedFile file = open_outside_file(path, std::numeric_limits<std::uint64_t>::max());
  const int fd = file.fd.get();
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt the read before any byte arrives; nothing was consumed, so it is
    // simply tried again.
    if (n < 0 && errno == EINTR) continue;
    // Pieces read before the failure have already entered the digest, so after this throw the
    // object no longer stands for what it held before the call.
    if (n < 0) throw Error(fmt::format("failed to read {}: {}", path.string(), errno_text(errno)));
    if (n == 0) return fed;
    update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    fed += static_cast<std::uint64_t>(n);
  }
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, out, &length) != 1) throw Error("SHA-256 finish failed");
  // The length is passed explicitly because a raw digest may contain zero bytes, which would cut
  // off a C string.
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

std::string sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_prefixed(std::string_view bytes) { return std::string(kSha256Prefix) + sha256_hex(bytes); }

std::string sha256_file_hex(const std::filesystem::path& path) { return hex_encode(digest_file(path)); }

std::string sha256_file_prefixed(const std::filesystem::path& path) {
  return std::string(kSha256Prefix) + sha256_file_hex(path);
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper-case digits are refused although hex_decode takes them, so each digest has just one
    // accepted spelling and can be compared as text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  // Giving HMAC a local buffer keeps the result out of the static array it uses when passed none,
  // which threads would share.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC() refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key_data = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length) == nullptr) {
    throw Error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex_encode(hmac_sha256(key, message));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xAB would be negative and give a negative index; as
    // unsigned it splits into 10 and 11, written "ab".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) throw Error(fmt::format("invalid hex: odd length {}", hex.size()));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) {
      // The offset counts characters, not pairs, and the first bad one is named: "0g" reports
      // offset 1, "g0" offset 0.
      throw Error(fmt::format("invalid hex: unexpected character at offset {}", high < 0 ? i : i + 1));
    }
    // For "4f", 4 << 4 is 64, and or-ing in 15 gives byte 79.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Lengths are not secret here; the contents are compared without an early exit.
  if (a.size() != b.size()) return false;
  // Empty views may carry null data pointers, so they are settled before the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvex
