#include "hoard/auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace unicorv::hoard::auth {
namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
constexpr size_t kSaltLen = 16;
constexpr size_t kDigestLen = 32;
// Refuse stored costs that would stall a request thread for minutes.
constexpr int kMaxIterations = 10'000'000;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

std::optional<std::vector<unsigned char>> Unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); i++) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

struct Parsed {
  int iterations;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> digest;
};

std::optional<Parsed> Parse(std::string_view hash) {
  if (!hash.starts_with(kPrefix)) return std::nullopt;
  hash.remove_prefix(kPrefix.size());
  size_t a = hash.find('$');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = hash.find('$', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  Parsed p{};
  std::string_view it = hash.substr(0, a);
  auto [end, ec] = std::from_chars(it.data(), it.data() + it.size(), p.iterations);
  if (ec != std::errc() || end != it.data() + it.size() || p.iterations < 1 ||
      p.iterations > kMaxIterations)
    return std::nullopt;
  auto salt = Unhex(hash.substr(a + 1, b - a - 1));
  auto digest = Unhex(hash.substr(b + 1));
  if (!salt || salt->empty() || !digest || digest->size() != kDigestLen) return std::nullopt;
  p.salt = std::move(*salt);
  p.digest = std::move(*digest);
  return p;
}

bool Derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), kDigestLen,
                           out) == 1;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, int iterations) {
  std::vector<unsigned char> salt(kSaltLen);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return base::Internal("random source failed");
  unsigned char digest[kDigestLen];
  if (!Derive(password, salt, iterations, digest)) return base::Internal("password digest failed");
  return fmt::format("{}{}${}${}", kPrefix, iterations, Hex(salt.data(), salt.size()),
                     Hex(digest, kDigestLen));
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  auto p = Parse(hash);
  if (!p) return false;
  unsigned char digest[kDigestLen];
  if (!Derive(password, p->salt, p->iterations, digest)) return false;
  return CRYPTO_memcmp(digest, p->digest.data(), kDigestLen) == 0;
}

bool IsPasswordHash(std::string_view hash) { return Parse(hash).has_value(); }

}  // namespace unicorv::hoard::auth
