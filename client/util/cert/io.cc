#include "client/util/cert/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/file.h"
#include "base/tls/files.h"
#include "client/util/cert/cert.h"

namespace unicorv::client::util::cert {
namespace {

bool CanReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

base::Status Write(const std::string& path, std::string_view data, int mode) {
  std::error_code ec;
  // Every directory made here is 0755, whatever the creation mask lets
  // through; the ones already there keep their mode.
  std::vector<std::filesystem::path> missing;
  for (auto dir = std::filesystem::path(path).parent_path(); !dir.empty() && !std::filesystem::exists(dir, ec);
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  if (!missing.empty()) {
    UNICORV_RETURN_IF_ERROR(base::MakeDirs(missing.front().string(), 0755));
    for (const auto& dir : missing) std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  return base::WriteFileAtomic(path, data, mode);
}

}  // namespace

base::Result<bool> CanReadCertAndKey(const std::string& cert_path, const std::string& key_path) {
  bool cert = CanReadFile(cert_path), key = CanReadFile(key_path);
  if (cert && key) return true;
  if (!cert && !key) return false;
  const std::string& missing = cert ? key_path : cert_path;
  return base::NotFound("error reading " + missing + ", certificate and key must be supplied as a pair");
}

base::Status WriteCert(const std::string& path, std::string_view data) {
  return Write(path, data, base::tls::kCertFileMode);
}

base::Status WriteKey(const std::string& path, std::string_view data) {
  return Write(path, data, base::tls::kKeyFileMode);
}

base::Result<LoadedKey> LoadOrGenerateKeyFile(const std::string& path) {
  auto got = base::ReadFile(path);
  if (got.ok()) return LoadedKey{std::move(got).value(), false};
  if (got.status().code() != base::Code::kNotFound) {
    return base::Status(got.status().code(), "error loading key from " + path + ": " + got.status().message());
  }
  auto pem = MakeEllipticPrivateKeyPEM();
  if (!pem.ok()) return base::Internal("error generating key: " + pem.status().message());
  if (auto st = WriteKey(path, *pem); !st.ok()) {
    return base::Status(st.code(), "error writing key to " + path + ": " + st.message());
  }
  return LoadedKey{std::move(pem).value(), true};
}

}  // namespace unicorv::client::util::cert
