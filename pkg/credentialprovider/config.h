// Registry credentials as the node's credential files hold them: the legacy
// ".dockercfg" form (the registry map itself) and the "config.json" form (the
// map under "auths"), where they are searched, and how they are read from
// files and from HTTP endpoints.
//
// Credentials never reach the log: parse failures log the parser's error,
// never the bytes; a failing HTTP answer logs only its status.
//
// Thread safety: the preferred directory has a lock of its own; the readers
// are pure functions of the files they read.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace unicorv::base::http {
class Client;
}  // namespace unicorv::base::http

namespace unicorv::pkg::credentialprovider {

class DockerConfigProvider;

// One registry's credentials. An entry with a provider stands for
// credentials the provider supplies only when they are used.
struct DockerConfigEntry {
  std::string Username;
  std::string Password;
  std::string Email;
  std::shared_ptr<DockerConfigProvider> Provider;  // never read from or written to JSON

  bool operator==(const DockerConfigEntry&) const = default;
};

// Registry key (as written: a host, a host and path, or a URL) to entry.
using DockerConfig = std::map<std::string, DockerConfigEntry>;

// The "config.json" form. The headers are parsed and not used.
struct DockerConfigJson {
  DockerConfig Auths;
  std::map<std::string, std::string> HttpHeaders;
};

// An answer other than 200 to ReadUrl; the message is
// "http status code: %d while fetching url %s".
inline constexpr base::ErrorKind kErrHttpStatus{base::Code::kUnavailable, "http status code"};

inline constexpr char kDockercfgFileName[] = ".dockercfg";
inline constexpr char kConfigJsonFileName[] = "config.json";

// The directory the node agent searches first (its root directory).
void SetPreferredDockercfgPath(std::string path);
std::string GetPreferredDockercfgPath();
// Preferred, working (""), $HOME, "/".
std::vector<std::string> DefaultDockercfgPaths();
// Preferred, working (""), $HOME/.docker, "/.docker".
std::vector<std::string> DefaultDockerConfigJSONPaths();

// The first file of that name in `search_paths` (the defaults when empty)
// that reads and parses; else "couldn't find valid ... after checking in [..]".
base::Result<DockerConfig> ReadDockercfgFile(const std::vector<std::string>& search_paths);
base::Result<DockerConfig> ReadDockerConfigJSONFile(const std::vector<std::string>& search_paths);
// That one file's "auths"; its read or parse error as is.
base::Result<DockerConfig> ReadSpecificDockerConfigJsonFile(const std::string& path);
// "config.json" in the default places, else ".dockercfg" there.
base::Result<DockerConfig> ReadDockerConfigFile();

// Header name to value; when given, the request's whole header set.
using HeaderSet = std::map<std::string, std::string>;
// One GET; the body of a 200 answer, else kErrHttpStatus or the transport's
// error.
// `timeout` 0: none.
base::Result<std::string> ReadUrl(const std::string& url, base::http::Client& client, const HeaderSet* header,
                                  std::chrono::nanoseconds timeout = {});
// ReadUrl, then the legacy parse of the body.
base::Result<DockerConfig> ReadDockerConfigFileFromUrl(const std::string& url, base::http::Client& client,
                                                       const HeaderSet* header, std::chrono::nanoseconds timeout = {});

// The two forms from bytes. Member names match without regard to case;
// members not named are ignored; an entry whose "auth" does not decode fails
// the whole parse.
base::Result<DockerConfig> ReadDockercfgBytes(std::string_view contents);
base::Result<DockerConfig> ReadDockerConfigJsonBytes(std::string_view contents);

// One entry as JSON: "username", "password", "email", "auth", empty ones left out.
std::string MarshalEntryJSON(const DockerConfigEntry& e);
// Standard base64 of "user:password", and back (the password keeps further
// colons; no colon: "unable to parse auth field").
std::string EncodeDockerConfigFieldAuth(std::string_view username, std::string_view password);
base::Result<std::pair<std::string, std::string>> DecodeDockerConfigFieldAuth(std::string_view field);

}  // namespace unicorv::pkg::credentialprovider
