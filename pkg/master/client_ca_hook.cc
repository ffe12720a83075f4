/*
 * Builds the config map's data from the hook's fields and writes it through the server's loopback
 * client. PostStartHook drives the retries; each attempt makes a client, ensures the namespace
 * exists and then creates or updates the map. Failed attempts are reported and tried again until
 * the wait ends.
 */
#include "pkg/master/client_ca_hook.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::pkg::master {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace wait = ::unicorv::machinery::util::wait;

// Absent and empty lists stay distinct: no value gives null, an empty list gives [], and two names
// give ["a","b"].
std::string JSONStringSlice(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ",";
    base::strings::AppendJSONString(out, (*list)[i]);
  }
  return out + "]";
}

std::map<std::string, std::string> ClientCARegistrationHook::Data() const {
  std::map<std::string, std::string> d;
  if (!ClientCA.empty()) d["client-ca-file"] = ClientCA;
  // The request-header CA decides for the whole group: without it the header lists are left out
  // even when they are set.
  if (!RequestHeaderCA.empty()) {
    d["requestheader-username-headers"] = JSONStringSlice(RequestHeaderUsernameHeaders);
    d["requestheader-group-headers"] = JSONStringSlice(RequestHeaderGroupHeaders);
    d["requestheader-extra-headers-prefix"] = JSONStringSlice(RequestHeaderExtraHeaderPrefixes);
    d["requestheader-client-ca-file"] = RequestHeaderCA;
    d["requestheader-allowed-names"] = JSONStringSlice(RequestHeaderAllowedNames);
  }
  return d;
}

Error ClientCARegistrationHook::TryToWriteClientCAs(const CoreClient& client) const {
  api::Namespace ns;
  ns.ObjectMeta.Name = kSystemNamespace;
  // The namespace must exist before the map can be created in it; finding it already there counts
  // as success.
  if (auto [created, err] = client.Namespaces().Create(ns); err && !apierrors::IsAlreadyExists(err)) return err;
  return WriteConfigMap(client, kClientCAConfigMap, Data());
}

Error WriteConfigMap(const CoreClient& client, const std::string& name, std::map<std::string, std::string> data) {
  auto maps = client.ConfigMaps(kSystemNamespace);
  auto [cm, err] = maps.Get(name, {});
  if (err) {
    // Only "not found" leads to a create; any other read error goes back to the caller, since the
    // map may well exist.
    if (!apierrors::IsNotFound(err)) return err;
    api::ConfigMap fresh;
    fresh.ObjectMeta.Name = name;
    fresh.ObjectMeta.Namespace = kSystemNamespace;
    fresh.Data = std::move(data);
    return maps.Create(fresh).second;
  }
  // Keys absent from `data` disappear from the stored map. The object just read is sent back,
  // which keeps its other fields.
  cm.Data = std::move(data);
  return maps.Update(cm).second;
}

base::Status ClientCARegistrationHook::PostStartHook(const server::server::PostStartHookContext& ctx) const {
  if (ClientCA.empty() && RequestHeaderCA.empty()) return base::OkStatus();
  auto st = wait::PollImmediate(std::chrono::seconds(1), std::chrono::seconds(30), [&]() -> wait::ConditionResult {
    // Checked at the start of each attempt; the error ends the wait at once, whereas the empty
    // results below mean "not done, try again".
    if (ctx.StopCh.stop_requested()) return {false, base::Cancelled("server stopping")};
    auto client = CoreClient::NewForConfig(*ctx.LoopbackClientConfig);
    if (!client.ok()) {
      machinery::util::runtime::HandleError(client.status());
      return {};
    }
    if (auto err = TryToWriteClientCAs(**client)) {
      machinery::util::runtime::HandleError(err.ToStatus());
      return {};
    }
    return {true, {}};
  });
  if (!st.ok()) return st.WithContext("unable to initialize client CA configmap");
  return base::OkStatus();
}

}  // namespace unicorv::pkg::master
