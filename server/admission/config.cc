/*
 * Turns the admission control file into a provider that answers, by plugin name, with that
 * plugin's configuration bytes. ReadAdmissionConfiguration decodes the file with codecs from a
 * process-wide state, falls back to the older form when the type is not recognized, and makes
 * relative paths absolute. The provider keeps the decoded entries, and ConfigFor loads an entry's
 * bytes when a plugin asks for them. A plugin's own file is thus opened at that call, not while
 * the main file is read.
 */
#include "server/admission/config.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/serializer/json/json.h"
#include "server/apis/apiserver/install/install.h"
#include "server/apis/apiserver/v1alpha1/types.h"

namespace unicorv::server::admission {

namespace apiserver = apis::apiserver;
namespace runtime = machinery::runtime;
namespace fs = std::filesystem;

namespace {

// Built in dependency order: the manager exists before Install receives it, and the codecs, which
// keep to this scheme, are made once the types are installed.
struct State {
  machinery::machinery::announced::APIGroupFactoryRegistry groups;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager;
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;

  State() {
    const char* env = std::getenv("CORV_API_VERSIONS");
    // getenv returns null for an unset variable, so empty text is passed in its place.
    manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie(env ? env : "");
    apiserver::install::Install(&groups, manager.get(), &scheme);
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
  }
};

State& Get() {
  // The local static is initialized once even with concurrent first calls. The object is not
  // deleted, so references from Scheme() and Codecs() stay valid through the end of the process.
  static State* s = new State();
  return *s;
}

// The plugins that read the whole file of the older form.
bool ReadsLegacyFile(const std::string& name) { return name == "ImagePolicyWebhook" || name == "PodNodeSelector"; }

class Provider final : public ConfigProvider {
 public:
  explicit Provider(std::shared_ptr<const apiserver::AdmissionConfiguration> c) : config_(std::move(c)) {}
  base::Result<std::optional<std::string>> ConfigFor(const std::string& plugin) const override {
    if (!config_) return std::optional<std::string>();
    // The first entry with the name wins; a later duplicate has no effect.
    for (const auto& entry : config_->Plugins) {
      if (entry.Name == plugin) return GetAdmissionPluginConfigurationFor(entry);
    }
    return std::optional<std::string>();
  }

 private:
  std::shared_ptr<const apiserver::AdmissionConfiguration> config_;
};

}  // namespace

runtime::Scheme& Scheme() { return Get().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *Get().codecs; }

std::shared_ptr<const ConfigProvider> NewConfigProvider(std::shared_ptr<const apiserver::AdmissionConfiguration> c) {
  return std::make_shared<Provider>(std::move(c));
}

base::Result<std::shared_ptr<const ConfigProvider>> ReadAdmissionConfiguration(
    const std::vector<std::string>& plugin_names, const std::string& path) {
  if (path.empty()) return NewConfigProvider(std::make_shared<apiserver::AdmissionConfiguration>());
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    return base::InvalidArgument(fmt::format("unable to read admission control configuration from {} [{}]",
                                             base::strings::Quote(path), data.status().message()));
  }
  auto decoded = Codecs().UniversalDecoder()->Decode(*data, nullptr, nullptr);
  if (!decoded.ok()) {
    const base::Status& st = decoded.status();
    // Besides a missing kind or version, a type the scheme does not know also leads to the older
    // form. Other decoding errors, such as malformed content, go back to the caller.
    if (!runtime::IsMissingKind(st) && !runtime::IsMissingVersion(st) && !runtime::IsNotRegisteredError(st)) {
      return st;
    }
    // The older form: the whole file goes to the plugins that read it.
    apiserver::v1alpha1::AdmissionConfiguration legacy;
    for (const auto& name : plugin_names) {
      // With plugin_names {"PodNodeSelector", "Other"} this yields one entry, for PodNodeSelector,
      // whose Path is the main file itself. The path stays as given, since this branch returns
      // before relative paths are resolved, and so it is read from the working directory.
      if (ReadsLegacyFile(name)) legacy.Plugins.push_back({.Name = name, .Path = path});
    }
    auto internal = std::make_shared<apiserver::AdmissionConfiguration>();
    for (const auto& p : legacy.Plugins) {
      UNICORV_RETURN_IF_ERROR(apiserver::v1alpha1::Convert(p, internal->Plugins.emplace_back()));
    }
    return NewConfigProvider(std::move(internal));
  }
  // Decoding can succeed with no object or with another registered type; both leave cfg null and
  // are reported below.
  const auto* cfg = decoded->object ? decoded->object->As<apiserver::AdmissionConfiguration>() : nullptr;
  if (!cfg) {
    return base::InvalidArgument(
        fmt::format("unexpected type: {}", decoded->object ? decoded->object->TypeName() : "<nil>"));
  }
  // A copy, so that the paths can be rewritten without touching the decoded object.
  auto config = std::make_shared<apiserver::AdmissionConfiguration>(*cfg);
  std::string base_dir = fs::path(path).parent_path().string();
  // A bare file name has an empty parent path, so the working directory stands in for it and is
  // fixed now, before a later change of directory could matter.
  if (base_dir.empty() || base_dir == ".") {
    std::error_code ec;
    base_dir = fs::current_path(ec).string();
    if (ec) return base::Internal(fmt::format("getwd: {}", ec.message()));
  }
  for (auto& entry : config->Plugins) {
    // An empty path must stay empty, because it means the entry names no file; joined with the
    // directory it would name the directory. For a main file in /etc/adm, "../p/x.yaml" becomes
    // "/etc/p/x.yaml". The cleanup works on the text alone and does not follow symbolic links.
    if (!entry.Path.empty() && !entry.Path.starts_with("/")) {
      entry.Path = (fs::path(base_dir) / entry.Path).lexically_normal().string();
    }
  }
  return NewConfigProvider(std::move(config));
}

base::Result<std::optional<std::string>> GetAdmissionPluginConfigurationFor(
    const apiserver::AdmissionPluginConfiguration& entry) {
  // An inline configuration takes precedence: when both are present, Path is not read.
  if (entry.Configuration) {
    auto yaml = runtime::serializer::json::JSONToYAML(entry.Configuration->Raw.data);
    if (!yaml.ok()) return yaml.status();
    return std::optional<std::string>(std::move(*yaml));
  }
  if (!entry.Path.empty()) {
    auto data = base::ReadFile(entry.Path);
    if (!data.ok()) {
      base::LogFatal("Couldn't open admission plugin configuration {}: {}", entry.Path, data.status().ToString());
    }
    return std::optional<std::string>(std::move(*data));
  }
  return std::optional<std::string>();
}

}  // namespace unicorv::server::admission
