/*
 * Turns client-configuration files into one merged api::Config and converts the file references
 * inside it between absolute and relative form. ClientConfigLoadingRules::Load first runs Migrate,
 * then reads files through LoadFromFile, overlays the results and finally resolves paths.
 * LoadFromFile stamps each cluster, user and context with its source path; ResolveLocalPaths and
 * the Relativize functions depend on that stamp to find the base directory. Nothing is cached
 * here, so each load reads the files again.
 */
#include "client/tools/clientcmd/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "client/tools/clientcmd/api/v1/codec.h"
#include "client/tools/clientcmd/client_config.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::client::tools::clientcmd {
namespace {

namespace fs = std::filesystem;
namespace errs = machinery::util::errors;

// An unset variable and one set to nothing both come back as "", so callers treat the two alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A bare name has no parent, so "config" gives "." while "/h/.corv/config" gives "/h/.corv".
std::string Dir(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

// Works on the text of the path after making it absolute against the working directory, so
// symbolic links are not followed. Normalising "/w/." leaves "/w/", hence the final join with an
// empty part.
base::Result<std::string> AbsoluteDir(const std::string& origin) {
  std::error_code ec;
  fs::path abs = fs::absolute(Dir(origin), ec);
  if (ec) return base::ErrnoStatus(ec.value(), "abs " + origin);
  return base::strings::JoinPath(abs.lexically_normal().string(), "");
}

// Whether anything the file system can report on is at `path`.
bool Exists(const std::string& path) {
  // stat follows links, so a dangling link counts as absent, and so does a path that may not be
  // examined. A directory counts as present.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string HomeDir() { return Env("HOME"); }
std::string DefaultConfigDir() { return base::strings::JoinPath(HomeDir(), kRecommendedHomeDir); }
std::string DefaultConfigFile() { return base::strings::JoinPath(DefaultConfigDir(), kRecommendedFileName); }

bool IsNotExist(const base::Status& s) { return s.code() == base::Code::kNotFound; }

std::shared_ptr<ClientConfigLoadingRules> NewDefaultClientConfigLoadingRules() {
  auto rules = std::make_shared<ClientConfigLoadingRules>();
  std::string env = Env(kRecommendedConfigPathEnvVar);
  if (!env.empty()) {
    // An empty item stays in the list: "a::b" yields {"a", "", "b"}. The readers of Precedence in
    // this class skip it.
    for (auto part : base::strings::Split(env, ':')) rules->Precedence.emplace_back(part);
  } else {
    rules->Precedence = {DefaultConfigFile()};
  }
  // Set for both branches, so the old default file is copied even when the environment list leaves
  // the default file out of the load.
  rules->MigrationRules = CurrentMigrationRules();
  return rules;
}

std::map<std::string, std::string> CurrentMigrationRules() {
  return {{DefaultConfigFile(), base::strings::JoinPath(HomeDir(), "/.corv/.corvconfig")}};
}

// An explicit path is returned without checking that it exists. Otherwise the first existing file
// wins, then the first non-empty name, so a writer gets a destination even before any file has
// been created.
std::string ClientConfigLoadingRules::GetDefaultFilename() const {
  if (!ExplicitPath.empty()) return ExplicitPath;
  for (const auto& f : Precedence) {
    if (!f.empty() && Exists(f)) return f;
  }
  for (const auto& f : Precedence) {
    if (!f.empty()) return f;
  }
  return "";
}

base::Result<api::Config> ClientConfigLoadingRules::GetStartingConfig() const {
  api::Config config;
  base::Status s = Load(&config);
  if (s.ok()) return config;
  // Only a not-found status becomes an empty configuration. For other failures the partly merged
  // result is dropped, so a caller does not start editing from a configuration that lacks a broken
  // file's entries.
  if (IsNotExist(s)) return api::NewConfig();
  return s;
}

bool ClientConfigLoadingRules::IsDefaultConfig(const RestConfig& config) const {
  // Without a default to compare with, or with one that fails to resolve, no configuration counts
  // as the default.
  if (!DefaultClientConfig) return false;
  auto def = DefaultClientConfig->ToRestConfig();
  return def.ok() && *def == config;
}

base::Status ClientConfigLoadingRules::Migrate() const {
  for (const auto& [dst, src] : MigrationRules) {
    struct stat st;
    // A destination that exists is left alone, which makes repeated loads harmless to later edits
    // of the new file.
    if (::stat(dst.c_str(), &st) == 0) continue;
    // A destination that may not be examined is skipped instead of failing the load; other errors
    // except "does not exist" end the migration.
    if (errno == EACCES || errno == EPERM) continue;
    if (errno != ENOENT) return base::ErrnoStatus(errno, "stat " + dst);
    if (::stat(src.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == EACCES || errno == EPERM) continue;
      return base::ErrnoStatus(errno, "stat " + src);
    }
    if (S_ISDIR(st.st_mode)) {
      return base::FailedPrecondition(fmt::format("cannot migrate {} to {} because it is a directory", src, dst));
    }
    // The whole source is read before the destination is opened, so a failed read creates no
    // destination file.
    UNICORV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(src));
    // The copy holds credentials: owner-only, whatever the umask would allow.
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::ErrnoStatus(errno, "open " + dst);
    // write may accept fewer bytes than asked. With 10 bytes and a first write of 4, off becomes 4
    // and the next call offers the remaining 6. An interrupted call is repeated without moving
    // off.
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The status is built before close, which could overwrite errno.
        base::Status s = base::ErrnoStatus(errno, "write " + dst);
        ::close(fd);
        return s;
      }
      off += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the copy.
    if (::close(fd) != 0) return base::ErrnoStatus(errno, "close " + dst);
  }
  return base::OkStatus();
}

// A failed migration or a missing explicit file returns before `out` is assigned. Past that point
// failures are collected and `out` is filled in whatever the final status is.
base::Status ClientConfigLoadingRules::Load(api::Config* out) const {
  UNICORV_RETURN_IF_ERROR(Migrate());
  std::vector<std::string> files;
  if (!ExplicitPath.empty()) {
    struct stat st;
    // The loop below skips missing files, so without this check a mistyped explicit path would
    // silently load as an empty configuration. Other stat errors are left for the read to report.
    if (::stat(ExplicitPath.c_str(), &st) != 0 && errno == ENOENT) {
      return base::ErrnoStatus(ENOENT, "stat " + ExplicitPath);
    }
    files = {ExplicitPath};
  } else {
    files = Precedence;
  }

  std::vector<errs::Error> failures;
  std::vector<api::Config> loaded;
  for (const auto& f : files) {
    if (f.empty()) continue;
    auto c = LoadFromFile(f);
    if (!c.ok()) {
      if (IsNotExist(c.status())) continue;
      // The original code is kept and the message gains the file name, since several failures may
      // end up in one aggregate.
      failures.emplace_back(base::Status(c.status().code(),
                                         fmt::format("Error loading config file \"{}\": {}", f, c.status().message())));
      continue;
    }
    loaded.push_back(std::move(*c));
  }

  // Tables: the first file that names an entry wins, taken whole (a table
  // keeps the keys it has). Single values: the first file that sets one
  // wins, so those files are overlaid last-first.
  api::Config tables = api::NewConfig();
  for (const auto& c : loaded) api::Overlay(tables, c);
  api::Config values = api::NewConfig();
  // With "c1" in the first file and "c2" in the second, c2 is laid down first and c1 replaces it.
  // If the first file leaves the value empty, c2 stays.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) api::Overlay(values, *it);
  api::Config result = api::NewConfig();
  // Tables must go in before values. `values` was built last-first, so for a shared key it holds
  // the last file's entry; with the key already present in `result`, that entry is ignored.
  api::Overlay(result, tables);
  api::Overlay(result, values);

  // The no-argument ResolvePaths is the member that reads DoNotResolvePaths. Resolving after the
  // merge works because each entry carries its own origin. A failure here still hands over the
  // merged result.
  if (ResolvePaths()) {
    base::Status s = ResolveLocalPaths(result);
    if (!s.ok()) failures.emplace_back(s);
  }
  *out = std::move(result);
  return errs::NewAggregate(failures).ToStatus();
}

base::Result<api::Config> Load(std::string_view data) {
  api::Config config = api::NewConfig();
  // Empty input never reaches the decoder, so an empty file is valid.
  if (data.empty()) return config;
  UNICORV_RETURN_IF_ERROR(api::v1::Decode(data, &config));
  return config;
}

base::Result<api::Config> LoadFromFile(const std::string& path) {
  // The read error is passed on unchanged, so callers can still recognise a missing file with
  // IsNotExist.
  UNICORV_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  UNICORV_ASSIGN_OR_RETURN(api::Config config, Load(data));
  UNICORV_V(6)("Config loaded from file {}", path);
  for (auto& [name, c] : config.Clusters) c->LocationOfOrigin = path;
  for (auto& [name, u] : config.AuthInfos) u->LocationOfOrigin = path;
  for (auto& [name, x] : config.Contexts) x->LocationOfOrigin = path;
  return config;
}

// Entries without an origin keep their paths as they are. The first origin that cannot be made
// absolute ends the work, with earlier entries already changed.
base::Status ResolveLocalPaths(api::Config& config) {
  for (auto& [name, c] : config.Clusters) {
    if (c->LocationOfOrigin.empty()) continue;
    auto base = AbsoluteDir(c->LocationOfOrigin);
    if (!base.ok()) {
      return base::Status(base.status().code(), fmt::format("Could not determine the absolute path of config file {}: {}",
                                                            c->LocationOfOrigin, base.status().message()));
    }
    ResolvePaths({&c->CertificateAuthority}, *base);
  }
  for (auto& [name, u] : config.AuthInfos) {
    if (u->LocationOfOrigin.empty()) continue;
    auto base = AbsoluteDir(u->LocationOfOrigin);
    if (!base.ok()) {
      return base::Status(base.status().code(), fmt::format("Could not determine the absolute path of config file {}: {}",
                                                            u->LocationOfOrigin, base.status().message()));
    }
    ResolvePaths({&u->ClientCertificate, &u->ClientKey, &u->TokenFile}, *base);
  }
  return base::OkStatus();
}

void ResolvePaths(const std::vector<std::string*>& refs, const std::string& base) {
  for (std::string* p : refs) {
    // Empty means "not set" and must stay empty, or it would turn into the directory itself.
    // Against "/h/.corv", "../tok" becomes "/h/tok". With an absolute base a second run changes
    // nothing.
    if (!p->empty() && (*p)[0] != '/') *p = base::strings::JoinPath(base, *p);
  }
}

base::Result<std::string> MakeRelative(const std::string& path, const std::string& base) {
  if (path.empty()) return path;
  bool pa = path[0] == '/', ba = !base.empty() && base[0] == '/';
  // A relative and an absolute path cannot be compared by text alone, so "c/x" against "/a/b" is
  // an error.
  if (pa != ba) {
    return base::InvalidArgument(fmt::format("Rel: can't make {} relative to {}", path, base));
  }
  std::string rel = fs::path(base::strings::JoinPath(path, ""))
                        .lexically_relative(fs::path(base::strings::JoinPath(base, "")))
                        .string();
  // lexically_relative returns an empty path when it finds no answer, as for "a" against "..".
  // Equal paths give "." and do not end up here.
  if (rel.empty()) return base::InvalidArgument(fmt::format("Rel: can't make {} relative to {}", path, base));
  return rel;
}

base::Status RelativizePathWithNoBacksteps(const std::vector<std::string*>& refs, const std::string& base) {
  for (std::string* p : refs) {
    if (p->empty()) continue;
    UNICORV_ASSIGN_OR_RETURN(std::string rel, MakeRelative(*p, base));
    // The slash in the prefix matters: a name such as "..data" lies inside the base and is
    // accepted. "/a/c/x" against "/a/b" gives "../c/x", so the absolute original is kept. On an
    // error, references handled earlier have already been rewritten.
    if (rel.rfind("../", 0) == 0 || rel == "..") {
      if ((*p)[0] == '/') continue;
      return base::InvalidArgument(fmt::format("{} requires backsteps and is not absolute", *p));
    }
    *p = rel;
  }
  return base::OkStatus();
}

base::Status RelativizeClusterLocalPaths(api::Cluster& cluster) {
  if (cluster.LocationOfOrigin.empty()) {
    return base::InvalidArgument(fmt::format("no location of origin for {}", cluster.Server));
  }
  auto base = AbsoluteDir(cluster.LocationOfOrigin);
  if (!base.ok()) {
    return base::Status(base.status().code(), fmt::format("could not determine the absolute path of config file {}: {}",
                                                          cluster.LocationOfOrigin, base.status().message()));
  }
  // Resolving first gives the next step two absolute paths. For origin "/h/.corv/config",
  // "../ca.crt" becomes "/h/ca.crt" and then stays absolute instead of failing for its backstep.
  ResolvePaths({&cluster.CertificateAuthority}, *base);
  return RelativizePathWithNoBacksteps({&cluster.CertificateAuthority}, *base);
}

base::Status RelativizeAuthInfoLocalPaths(api::AuthInfo& user) {
  if (user.LocationOfOrigin.empty()) {
    // Only the user name goes into the message; the record can also hold a token and a password.
    return base::InvalidArgument(fmt::format("no location of origin for {}", user.Username));
  }
  auto base = AbsoluteDir(user.LocationOfOrigin);
  if (!base.ok()) {
    return base::Status(base.status().code(), fmt::format("could not determine the absolute path of config file {}: {}",
                                                          user.LocationOfOrigin, base.status().message()));
  }
  std::vector<std::string*> refs = {&user.ClientCertificate, &user.ClientKey, &user.TokenFile};
  ResolvePaths(refs, *base);
  return RelativizePathWithNoBacksteps(refs, *base);
}

}  // namespace unicorv::client::tools::clientcmd
