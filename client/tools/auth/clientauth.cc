/*
 * Reads a whole auth-info file and fills an Info from its JSON through the record table below.
 */
#include "client/tools/auth/clientauth.h"

#include "base/file.h"
#include "machinery/reflect/json.h"

namespace unicorv::client::tools::auth {

// A field added to Info needs an entry here as well, since this table ties members to JSON keys.
UNICORV_RECORD(Info,
    UNICORV_FIELD(User, "User"),
    UNICORV_FIELD(Password, "Password"),
    UNICORV_FIELD(CAFile, "CAFile"),
    UNICORV_FIELD(CertFile, "CertFile"),
    UNICORV_FIELD(KeyFile, "KeyFile"),
    UNICORV_FIELD(BearerToken, "BearerToken"),
    UNICORV_FIELD(Insecure, "Insecure"))

base::Result<Info> LoadFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  Info info;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(data, &info));
  return info;
}

}  // namespace unicorv::client::tools::auth
