#include "hoard/pkg/bcrypt/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace unicorv::hoard::pkg::bcrypt {
namespace {

constexpr size_t kHashLen = 60;

bool IsSaltChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

// The hash of `password` under `setting` (a full hash or a fresh setting);
// empty on failure.
std::string Crypt(std::string_view password, const std::string& setting) {
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // The library reports failure with a text starting with '*'.
  std::string result = out != nullptr && out[0] != '*' ? std::string(out) : std::string();
  // Neither the clear password nor the library's state outlives the call.
  explicit_bzero(pw.data(), pw.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

std::optional<int> Cost(std::string_view hash) {
  if (hash.size() != kHashLen || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' ||
      hash[6] != '$') {
    return std::nullopt;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return std::nullopt;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return std::nullopt;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  for (char c : hash.substr(7)) {
    if (!IsSaltChar(c)) return std::nullopt;
  }
  return cost;
}

bool IsHash(std::string_view hash) { return Cost(hash).has_value(); }

base::Result<std::string> Hash(std::string_view password, int cost) {
  if (cost < kMinCost || cost > kMaxCost) {
    return base::InvalidArgument("bcrypt: cost must be between 4 and 31");
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("bcrypt: password holds a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes the library draw the salt from the kernel.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::ErrnoStatus(errno, "bcrypt: salt");
  }
  std::string hash = Crypt(password, setting);
  if (hash.size() != kHashLen) return base::Internal("bcrypt: hashing failed");
  return hash;
}

bool Compare(std::string_view hash, std::string_view password) {
  // A password cut short at a NUL would match the shorter one.
  if (!IsHash(hash) || password.find('\0') != std::string_view::npos) return false;
  std::string got = Crypt(password, std::string(hash));
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace unicorv::hoard::pkg::bcrypt
