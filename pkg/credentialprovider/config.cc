/*
 * Finds, parses and writes registry credentials in both file forms. The search functions walk a
 * list of directories and return the first file that reads and parses. Files and HTTP bodies alike
 * end in ReadDockercfgBytes or ReadDockerConfigJsonBytes, which share ParseDoc and DecodeConfigMap
 * and differ only in where the registry map sits. Decoding is all or nothing: one bad entry fails
 * its file, and a search then moves on to the next directory. The only state that changes is the
 * preferred directory, kept under its own mutex.
 */
#include "pkg/credentialprovider/config.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/file.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "pkg/credentialprovider/fetch.h"

namespace unicorv::pkg::credentialprovider {
namespace {

// Guards the string behind Preferred(), which hands out a bare reference: hold the lock for as
// long as that reference is used.
base::Mutex preferred_mu;
std::string& Preferred() {
  // Allocated once and never freed, so it stays usable while other statics are being destroyed at
  // exit.
  static std::string* p = new std::string;
  return *p;
}

// $HOME as it was when the component was first used.
const std::string& HomeDir() {
  // Read once, so later changes to HOME have no effect. An unset HOME becomes "", which the
  // searches then treat as the working directory.
  static const std::string* home = [] {
    const char* h = std::getenv("HOME");
    return new std::string(h ? h : "");
  }();
  return *home;
}

// For messages: {"/a", "", "/"} becomes "[/a  /]", where the working directory shows only as a
// doubled space.
std::string ListText(const std::vector<std::string>& v) { return "[" + base::strings::Join(v, " ") + "]"; }

bool IsNotExist(const base::Status& s) { return s.code() == base::Code::kNotFound; }

// An empty dir leaves just the file name, which is resolved against the current working directory.
// Normalising works on the text alone: "/var/lib/../x" with ".dockercfg" gives
// "/var/x/.dockercfg", and symbolic links are not looked at.
base::Result<std::string> AbsoluteIn(const std::string& dir, const char* file) {
  std::error_code ec;
  auto p = std::filesystem::absolute(std::filesystem::path(dir) / file, ec);
  if (ec) return base::InvalidArgument(ec.message());
  return p.lexically_normal().string();
}

// The member named `name` in any letter case, or null.
const rapidjson::Value* Member(const rapidjson::Value& obj, std::string_view name) {
  // The first match in document order wins, even if a later member has the exact spelling. obj
  // must be a JSON object; the callers check that first.
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    std::string_view k(it->name.GetString(), it->name.GetStringLength());
    if (base::strings::EqualFold(k, name)) return &it->value;
  }
  return nullptr;
}

// A missing member and a null one both read as "", while any other type is an error. The message
// names the member but not its value, which may be a password.
base::Result<std::string> StringMember(const rapidjson::Value& obj, std::string_view name) {
  const rapidjson::Value* v = Member(obj, name);
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) return base::InvalidArgument(fmt::format("member {} is not a string", base::strings::Quote(name)));
  return std::string(v->GetString(), v->GetStringLength());
}

base::Result<DockerConfigEntry> DecodeEntry(const rapidjson::Value& v) {
  if (!v.IsObject()) return base::InvalidArgument("registry entry is not an object");
  DockerConfigEntry e;
  UNICORV_ASSIGN_OR_RETURN(e.Username, StringMember(v, "username"));
  UNICORV_ASSIGN_OR_RETURN(e.Password, StringMember(v, "password"));
  UNICORV_ASSIGN_OR_RETURN(e.Email, StringMember(v, "email"));
  UNICORV_ASSIGN_OR_RETURN(std::string auth, StringMember(v, "auth"));
  // A non-empty auth replaces both username and password: with username "a" and auth "Yjpj"
  // (base64 of "b:c") the entry becomes "b" with "c". Email is kept.
  if (!auth.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto pair, DecodeDockerConfigFieldAuth(auth));
    e.Username = std::move(pair.first);
    e.Password = std::move(pair.second);
  }
  return e;
}

base::Result<DockerConfig> DecodeConfigMap(const rapidjson::Value& v) {
  DockerConfig out;
  // A null map counts as an empty one, not as an error.
  if (v.IsNull()) return out;
  if (!v.IsObject()) return base::InvalidArgument("registry map is not an object");
  for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
    UNICORV_ASSIGN_OR_RETURN(auto e, DecodeEntry(it->value));
    // If a registry is listed twice, the later entry replaces the earlier. Keys are kept exactly
    // as written, unlike the member names inside an entry.
    out[std::string(it->name.GetString(), it->name.GetStringLength())] = std::move(e);
  }
  return out;
}

// Iterative: a user's pull secret nested deep enough would run a recursive
// parser off the stack.
base::Result<rapidjson::Document> ParseDoc(std::string_view contents) {
  rapidjson::Document doc;
  // The length is passed along, so contents need not end in a NUL byte. Empty input is a parse
  // error, so an empty file does not end a search.
  doc.Parse<rapidjson::kParseIterativeFlag>(contents.data(), contents.size());
  if (doc.HasParseError()) {
    // Only the offset is reported, because this text is logged and the input holds credentials.
    return base::InvalidArgument(fmt::format("invalid JSON at offset {}", doc.GetErrorOffset()));
  }
  return doc;
}

}  // namespace

void SetPreferredDockercfgPath(std::string path) {
  base::MutexLock l(preferred_mu);
  Preferred() = std::move(path);
}

std::string GetPreferredDockercfgPath() {
  // The return value is copied while the lock is held, so the caller's string is independent of
  // later changes.
  base::MutexLock l(preferred_mu);
  return Preferred();
}

// The order is the priority. Until a preferred directory is set its element is "", so the working
// directory comes first as well.
std::vector<std::string> DefaultDockercfgPaths() { return {GetPreferredDockercfgPath(), "", HomeDir(), "/"}; }

std::vector<std::string> DefaultDockerConfigJSONPaths() {
  // The first two directories are searched without ".docker". With HOME "/root" the third file is
  // "/root/.docker/config.json"; with HOME unset it is ".docker/config.json" under the working
  // directory.
  return {GetPreferredDockercfgPath(), "", (std::filesystem::path(HomeDir()) / ".docker").string(), "/.docker"};
}

base::Result<DockerConfig> ReadDockercfgFile(const std::vector<std::string>& search_paths) {
  std::vector<std::string> paths = search_paths.empty() ? DefaultDockercfgPaths() : search_paths;
  for (const std::string& dir : paths) {
    auto abs = AbsoluteIn(dir, kDockercfgFileName);
    if (!abs.ok()) {
      base::LogError("while trying to canonicalize {}: {}", dir, abs.status().message());
      continue;
    }
    UNICORV_V(4)("looking for .dockercfg at {}", *abs);
    auto contents = base::ReadFile(*abs);
    if (!contents.ok()) {
      // A missing file is the normal case and passes silently; other read errors are logged, but
      // do not stop the search either.
      if (!IsNotExist(contents.status())) {
        UNICORV_V(4)("while trying to read {}: {}", *abs, contents.status().message());
      }
      continue;
    }
    auto cfg = ReadDockercfgBytes(*contents);
    // Already logged by the parser. Moving on means that a broken file in an early directory does
    // not hide a good one further down, whereas a file holding just {} parses and ends the search
    // with no entries.
    if (!cfg.ok()) continue;
    UNICORV_V(4)("found .dockercfg at {}", *abs);
    return cfg;
  }
  return base::NotFound(fmt::format("couldn't find valid .dockercfg after checking in {}", ListText(paths)));
}

base::Result<DockerConfig> ReadDockerConfigJSONFile(const std::vector<std::string>& search_paths) {
  std::vector<std::string> paths = search_paths.empty() ? DefaultDockerConfigJSONPaths() : search_paths;
  for (const std::string& dir : paths) {
    auto abs = AbsoluteIn(dir, kConfigJsonFileName);
    if (!abs.ok()) {
      base::LogError("while trying to canonicalize {}: {}", dir, abs.status().message());
      continue;
    }
    UNICORV_V(4)("looking for {} at {}", kConfigJsonFileName, *abs);
    auto cfg = ReadSpecificDockerConfigJsonFile(*abs);
    if (!cfg.ok()) {
      // Reading and parsing are one call here, so parse errors arrive at this point too; those
      // carry InvalidArgument and are logged.
      if (!IsNotExist(cfg.status())) {
        UNICORV_V(4)("while trying to read {}: {}", *abs, cfg.status().message());
      }
      continue;
    }
    UNICORV_V(4)("found valid {} at {}", kConfigJsonFileName, *abs);
    return cfg;
  }
  return base::NotFound(
      fmt::format("couldn't find valid {} after checking in {}", kConfigJsonFileName, ListText(paths)));
}

base::Result<DockerConfig> ReadSpecificDockerConfigJsonFile(const std::string& path) {
  // The read error keeps its code, by which the search above tells a missing file from an
  // unreadable one.
  UNICORV_ASSIGN_OR_RETURN(std::string contents, base::ReadFile(path));
  return ReadDockerConfigJsonBytes(contents);
}

base::Result<DockerConfig> ReadDockerConfigFile() {
  auto cfg = ReadDockerConfigJSONFile({});
  // Any failure leads to the legacy file, but a config.json without "auths" is a success with no
  // entries, so .dockercfg is then not consulted. If both fail, the caller sees the second error.
  if (cfg.ok()) return cfg;
  return ReadDockercfgFile({});
}

base::Result<std::string> ReadUrl(const std::string& url, base::http::Client& client, const HeaderSet* header,
                                  std::chrono::nanoseconds timeout) {
  // 11 stands for HTTP/1.1.
  base::http::Request req{base::http::bh::verb::get, "/", 11};
  if (header != nullptr) {
    for (const auto& [k, v] : *header) req.set(k, v);
  }
  return FetchOk(client, url, std::move(req), timeout);
}

base::Result<DockerConfig> ReadDockerConfigFileFromUrl(const std::string& url, base::http::Client& client,
                                                       const HeaderSet* header, std::chrono::nanoseconds timeout) {
  UNICORV_ASSIGN_OR_RETURN(std::string body, ReadUrl(url, client, header, timeout));
  // The body must be the registry map itself; a map wrapped in "auths" would be read as one
  // registry of that name.
  return ReadDockercfgBytes(body);
}

base::Result<DockerConfig> ReadDockercfgBytes(std::string_view contents) {
  auto doc = ParseDoc(contents);
  base::Result<DockerConfig> cfg = doc.ok() ? DecodeConfigMap(*doc) : base::Result<DockerConfig>(doc.status());
  if (!cfg.ok()) base::LogError("error occurred while trying to unmarshal json: {}", cfg.status().message());
  return cfg;
}

base::Result<DockerConfig> ReadDockerConfigJsonBytes(std::string_view contents) {
  auto doc = ParseDoc(contents);
  base::Result<DockerConfig> cfg = doc.status();
  if (doc.ok()) {
    // Member needs an object. A top-level null is therefore an error here, while
    // ReadDockercfgBytes takes it as an empty map.
    if (!doc->IsObject()) {
      cfg = base::InvalidArgument("config.json is not an object");
    } else {
      const rapidjson::Value* auths = Member(*doc, "auths");
      cfg = auths ? DecodeConfigMap(*auths) : base::Result<DockerConfig>(DockerConfig{});
    }
  }
  if (!cfg.ok()) base::LogError("error occurred while trying to unmarshal json: {}", cfg.status().message());
  return cfg;
}

std::string MarshalEntryJSON(const DockerConfigEntry& e) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  auto put = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  put("username", e.Username);
  put("password", e.Password);
  put("email", e.Email);
  // Never left out, since the colon is encoded even when both parts are empty: "u" and "p" give
  // "dTpw", and an empty entry gives {"auth":"Og=="}.
  put("auth", EncodeDockerConfigFieldAuth(e.Username, e.Password));
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string EncodeDockerConfigFieldAuth(std::string_view username, std::string_view password) {
  // The username must not contain a colon if the pair is to survive the way back: "a:b" with "c"
  // decodes as "a" with "b:c".
  std::string plain(username);
  plain += ':';
  plain += password;
  return machinery::reflect::Base64Encode(plain);
}

base::Result<std::pair<std::string, std::string>> DecodeDockerConfigFieldAuth(std::string_view field) {
  std::string plain;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::Base64Decode(field, &plain));
  size_t colon = plain.find(':');
  if (colon == std::string::npos) return base::InvalidArgument("unable to parse auth field");
  // With the colon in last place the second substr starts at the end of the string, which is valid
  // and gives an empty password.
  return std::make_pair(plain.substr(0, colon), plain.substr(colon + 1));
}

}  // namespace unicorv::pkg::credentialprovider
