#include "pkg/volume/scaleio/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "pkg/volume/util/api_lookup.h"
#include "pkg/volume/util/disk_mount.h"

namespace unicorv::pkg::volume::scaleio {

namespace fs = std::filesystem;

std::optional<bool> ParseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

void MapVolumeSource(ConfigMap* m, const v1::ScaleIOVolumeSource& s) {
  (*m)["gateway"] = s.Gateway;
  (*m)["secretRef"] = s.SecretRef ? s.SecretRef->Name : "";
  (*m)["system"] = s.System;
  (*m)["volumeName"] = s.VolumeName;
  (*m)["sslEnabled"] = s.SSLEnabled ? "true" : "false";
  (*m)["protectionDomain"] = s.ProtectionDomain;
  (*m)["storagePool"] = s.StoragePool;
  (*m)["storageMode"] = s.StorageMode;
  (*m)["fsType"] = s.FSType;
  (*m)["readOnly"] = s.ReadOnly ? "true" : "false";
  ApplyConfigDefaults(m);
}

void ApplyConfigDefaults(ConfigMap* m) {
  for (const char* key : {"sslEnabled", "readOnly"}) {
    auto b = ParseBool((*m)[key]);
    if (!b) base::LogWarning("scaleio: failed to parse param {}, setting it to false", key);
    (*m)[key] = b.value_or(false) ? "true" : "false";
  }
  if ((*m)["storageMode"].empty()) (*m)["storageMode"] = "ThinProvisioned";
  if ((*m)["fsType"].empty()) (*m)["fsType"] = "xfs";
}

base::Status ValidateConfigs(const ConfigMap& m) {
  static const std::pair<const char*, const char*> required[] = {
      {"gateway", "ScaleIO gateway not provided"},
      {"secretRef", "secret ref not provided"},
      {"system", "ScaleIO system not provided"},
      {"storagePool", "ScaleIO storage pool not provided"},
      {"protectionDomain", "ScaleIO protection domain not provided"}};
  for (const auto& [key, message] : required) {
    auto it = m.find(key);
    if (it == m.end() || it->second.empty()) return base::InvalidArgument(message);
  }
  return base::OkStatus();
}

namespace {

// The stream's integers: small ones in one byte, others as a negated byte
// count and the big-endian value.
void PutUint(std::string* out, uint64_t v) {
  if (v < 128) {
    out->push_back(static_cast<char>(v));
    return;
  }
  std::string be;
  for (; v; v >>= 8) be.insert(be.begin(), static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(-static_cast<int>(be.size())));
  *out += be;
}
void PutInt(std::string* out, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}
void PutString(std::string* out, std::string_view s) {
  PutUint(out, s.size());
  out->append(s);
}
void PutMessage(std::string* out, const std::string& body) {
  PutUint(out, body.size());
  *out += body;
}

constexpr int64_t kStringType = 6;
constexpr int64_t kMapType = 65;

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  base::Result<uint64_t> Uint() {
    if (at_ >= d_.size()) return Short();
    uint8_t b = static_cast<uint8_t>(d_[at_++]);
    if (b < 128) return b;
    size_t n = 256 - b;
    if (n > 8 || at_ + n > d_.size()) return base::InvalidArgument("config: bad integer");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d_[at_++]);
    return v;
  }
  base::Result<int64_t> Int() {
    UNICORV_ASSIGN_OR_RETURN(uint64_t u, Uint());
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }
  base::Result<std::string> String() {
    UNICORV_ASSIGN_OR_RETURN(uint64_t n, Uint());
    return Bytes(n);
  }
  base::Result<std::string> Bytes(uint64_t n) {
    if (n > d_.size() - at_) return Short();
    std::string s(d_.substr(at_, n));
    at_ += n;
    return s;
  }
  size_t pos() const { return at_; }

 private:
  static base::Status Short() { return base::InvalidArgument("config: unexpected end of data"); }
  std::string_view d_;
  size_t at_ = 0;
};

// One message: its type number and its payload.
base::Result<std::pair<int64_t, std::string>> NextMessage(Reader& r) {
  UNICORV_ASSIGN_OR_RETURN(uint64_t len, r.Uint());
  UNICORV_ASSIGN_OR_RETURN(std::string body, r.Bytes(len));
  Reader b(body);
  UNICORV_ASSIGN_OR_RETURN(int64_t type, b.Int());
  return std::pair<int64_t, std::string>{type, body.substr(b.pos())};
}

}  // namespace

std::string EncodeConfig(const ConfigMap& m) {
  std::string common;  // name, id
  PutUint(&common, 1);
  PutString(&common, "map[string]string");
  PutUint(&common, 1);
  PutInt(&common, kMapType);
  common.push_back(0);
  std::string map_type;  // common, key, elem
  PutUint(&map_type, 1);
  map_type += common;
  PutUint(&map_type, 1);
  PutInt(&map_type, kStringType);
  PutUint(&map_type, 1);
  PutInt(&map_type, kStringType);
  map_type.push_back(0);
  std::string def;
  PutInt(&def, -kMapType);
  PutUint(&def, 4);  // the map-type field of a type definition
  def += map_type;
  def.push_back(0);
  std::string value;
  PutInt(&value, kMapType);
  value.push_back(0);
  PutUint(&value, m.size());
  for (const auto& [k, v] : m) {
    PutString(&value, k);
    PutString(&value, v);
  }
  std::string out;
  PutMessage(&out, def);
  PutMessage(&out, value);
  return out;
}

base::Result<ConfigMap> DecodeConfig(std::string_view data) {
  Reader stream(data);
  UNICORV_ASSIGN_OR_RETURN(auto def, NextMessage(stream));
  if (def.first >= 0) return base::InvalidArgument("config: no type definition");
  const int64_t id = -def.first;
  {
    Reader r(def.second);
    UNICORV_ASSIGN_OR_RETURN(uint64_t field, r.Uint());
    if (field != 4) return base::InvalidArgument("config: the type is not a map");
    int64_t key = 0, elem = 0, num = 0;
    for (;;) {
      UNICORV_ASSIGN_OR_RETURN(uint64_t delta, r.Uint());
      if (delta == 0) break;
      num += static_cast<int64_t>(delta);
      if (num == 1) {  // common: name, id
        for (int64_t cnum = 0;;) {
          UNICORV_ASSIGN_OR_RETURN(uint64_t cd, r.Uint());
          if (cd == 0) break;
          cnum += static_cast<int64_t>(cd);
          if (cnum == 1) {
            UNICORV_ASSIGN_OR_RETURN(auto name, r.String());
            (void)name;
          } else if (cnum == 2) {
            UNICORV_ASSIGN_OR_RETURN(int64_t got, r.Int());
            if (got != id) return base::InvalidArgument("config: type number mismatch");
          } else {
            return base::InvalidArgument("config: unknown type field");
          }
        }
      } else if (num == 2) {
        UNICORV_ASSIGN_OR_RETURN(key, r.Int());
      } else if (num == 3) {
        UNICORV_ASSIGN_OR_RETURN(elem, r.Int());
      } else {
        return base::InvalidArgument("config: unknown map field");
      }
    }
    if (key != kStringType || elem != kStringType) return base::InvalidArgument("config: not a map of strings");
  }
  UNICORV_ASSIGN_OR_RETURN(auto value, NextMessage(stream));
  if (value.first != id) return base::InvalidArgument("config: value of an unknown type");
  Reader r(value.second);
  UNICORV_ASSIGN_OR_RETURN(uint64_t zero, r.Uint());
  if (zero != 0) return base::InvalidArgument("config: bad value header");
  UNICORV_ASSIGN_OR_RETURN(uint64_t n, r.Uint());
  ConfigMap m;
  for (uint64_t i = 0; i < n; ++i) {
    UNICORV_ASSIGN_OR_RETURN(auto k, r.String());
    UNICORV_ASSIGN_OR_RETURN(auto v, r.String());
    m[k] = v;
  }
  return m;
}

base::Status SaveConfig(const std::string& path, const ConfigMap& m) {
  UNICORV_V(4)("scaleio: saving config file {}", path);
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec) return base::Internal(ec.message());
    UNICORV_V(4)("scaleio: creating config dir for config data: {}", dir.string());
    if (auto st = volume::util::MakeDir0750(dir.string()); !st.ok()) {
      base::LogError("scaleio: failed to create config data dir {}", st.message());
      return st;
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    auto st = base::ErrnoStatus(errno, "create " + path);
    UNICORV_V(4)("scaleio: failed to save config data file {}: {}", path, st.message());
    return st;
  }
  std::string bytes = EncodeConfig(m);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    base::LogError("scaleio: failed to save config {}: {}", path, std::strerror(errno));
    return base::Internal("write " + path);
  }
  UNICORV_V(4)("scaleio: config data file saved successfully as {}", path);
  return base::OkStatus();
}

base::Result<ConfigMap> LoadConfig(const std::string& path) {
  UNICORV_V(4)("scaleio: loading config file {}", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    auto st = base::ErrnoStatus(errno, "open " + path);
    base::LogError("scaleio: failed to open config file {}: {}", path, st.message());
    return st;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = DecodeConfig(ss.str());
  if (!m.ok()) {
    base::LogError("scaleio: failed to parse config data {}: {}", path, m.status().message());
    return m.status();
  }
  ApplyConfigDefaults(&*m);
  if (auto st = ValidateConfigs(*m); !st.ok()) {
    base::LogError("scaleio: failed to load ConfigMap {}: {}", path, st.message());
    return st;
  }
  return m;
}

base::Status AttachSecret(VolumeHost* host, const std::string& ns, ConfigMap* m) {
  auto secret = util::GetSecretForPV(ns, (*m)["secretRef"], kPluginName, host->GetCorvClient());
  if (!secret.ok()) {
    base::LogError("scaleio: failed to get secret: {}", secret.status().message());
    return base::NotFound("secret not found");
  }
  for (const auto& [k, v] : *secret) (*m)[k] = v;
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::scaleio
