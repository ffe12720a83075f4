// Names made from a prefix for objects created with generateName.
#pragma once

#include <string>

namespace unicorv::server::registry::rest {

class NameGenerator {
 public:
  virtual ~NameGenerator() = default;
  // A name beginning with `base`. Uniqueness is not checked: a clash is
  // found when the object is stored.
  virtual std::string GenerateName(const std::string& base) const = 0;
};

// The base cut to 58 bytes and 5 random characters after it: at most 63
// bytes, the longest name most kinds accept.
class SimpleNameGenerator : public virtual NameGenerator {
 public:
  std::string GenerateName(const std::string& base) const override;
};

inline constexpr size_t kMaxNameLength = 63;
inline constexpr size_t kRandomLength = 5;
inline constexpr size_t kMaxGeneratedNameLength = kMaxNameLength - kRandomLength;

}  // namespace unicorv::server::registry::rest
