// The authenticated user: what every stage after authentication reads.
//
// A user record is never changed once an authenticator hands it out; a stage
// that wants other groups builds a new one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::server::authentication::user {

inline constexpr std::string_view kAnonymous = "system:anonymous";
inline constexpr std::string_view kAllUnauthenticated = "system:unauthenticated";
inline constexpr std::string_view kAllAuthenticated = "system:authenticated";

using ExtraMap = std::map<std::string, std::vector<std::string>>;

class Info {
 public:
  virtual ~Info() = default;
  virtual const ExtraMap& GetExtra() const = 0;
  virtual const std::vector<std::string>& GetGroups() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const std::string& GetUID() const = 0;
};

// The one implementation. Groups keep their order; duplicates are allowed.
struct DefaultInfo final : Info {
  std::string Name;
  std::string UID;
  std::vector<std::string> Groups;
  ExtraMap Extra;

  DefaultInfo() = default;
  DefaultInfo(std::string n, std::string u, std::vector<std::string> g, ExtraMap e = {})
      : Name(std::move(n)), UID(std::move(u)), Groups(std::move(g)), Extra(std::move(e)) {}

  const ExtraMap& GetExtra() const override { return Extra; }
  const std::vector<std::string>& GetGroups() const override { return Groups; }
  const std::string& GetName() const override { return Name; }
  const std::string& GetUID() const override { return UID; }
};

using InfoPtr = std::shared_ptr<const Info>;

template <typename... A>
InfoPtr MakeInfo(A&&... a) {
  return std::make_shared<const DefaultInfo>(std::forward<A>(a)...);
}

}  // namespace unicorv::server::authentication::user
