// bcrypt hashes (cost 10) through the system's crypt library.
#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "hoard/hoardserver/auth/auth.h"

namespace unicorv::hoard::hoardserver::auth {

namespace {

constexpr int kBcryptCost = 10;

// The hash of `password` with the settings (algorithm, cost, salt) of
// `setting`, which may be a full hash. Empty on failure.
std::string Crypt(std::string_view password, const char* setting) {
  // crypt_rn wants a NUL-terminated password; one with a NUL inside would be
  // cut short silently, so it never matches and never hashes.
  if (password.find('\0') != std::string_view::npos) return {};
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  std::string result = out && out[0] != '*' ? std::string(out) : std::string();
  // The clear password and its state do not outlive the call.
  explicit_bzero(pw.data(), pw.size());
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

class BcryptPasswordStore : public PasswordStore {
 public:
  bool CheckPassword(std::string_view hash, std::string_view password) const override {
    if (!hash.starts_with("$2")) return false;
    std::string setting(hash);
    std::string got = Crypt(password, setting.c_str());
    return !got.empty() && ConstantTimeEqual(got, hash);
  }

  base::Result<std::string> HashPassword(std::string_view password) const override {
    if (password.find('\0') != std::string_view::npos) {
      return base::InvalidArgument("auth: password holds a NUL byte");
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null random source makes the library draw the salt from the kernel.
    if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
      return base::ErrnoStatus(errno, "auth: bcrypt salt");
    }
    std::string hash = Crypt(password, setting);
    if (hash.empty()) return base::Internal("auth: bcrypt hash failed");
    return hash;
  }
};

}  // namespace

const PasswordStore& DefaultPasswordStore() {
  static const BcryptPasswordStore store;
  return store;
}

}  // namespace unicorv::hoard::hoardserver::auth
