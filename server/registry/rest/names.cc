#include "server/registry/rest/names.h"

#include "machinery/util/rand/rand.h"

namespace unicorv::server::registry::rest {

std::string SimpleNameGenerator::GenerateName(const std::string& base) const {
  std::string name = base.size() > kMaxGeneratedNameLength ? base.substr(0, kMaxGeneratedNameLength) : base;
  return name + machinery::util::rand::String(kRandomLength);
}

}  // namespace unicorv::server::registry::rest
