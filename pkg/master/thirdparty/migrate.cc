/*
 * Copies the objects of a removed third-party kind into custom resource storage. The migrator asks
 * its lister for the definitions, picks the one that matches, and writes each object straight to a
 * storage built for that definition. The outcome tells the caller what to do with the old data: an
 * error keeps it for another try, and a clean outcome that did not run lets it be deleted. The
 * lister made at the end of the file fetches the definitions through the server's own loopback
 * client.
 */
#include "pkg/master/thirdparty/migrate.h"

#include <fmt/format.h>

#include "extensions-server/apiserver/codecs.h"
#include "extensions-server/apiserver/scheme.h"
#include "extensions-server/client/clientset/internalclientset/clientset.h"
#include "extensions-server/registry/customresource/storage.h"
#include "machinery/api/errors/errors.h"
#include "extensions-server/registry/customresource/types.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/value.h"
#include "machinery/util/errors/errors.h"
#include "server/endpoints/request/context.h"

namespace unicorv::pkg::master::thirdparty {

namespace reflect = ::unicorv::machinery::reflect;
namespace customresource = ::unicorv::extensions_server::registry::customresource;
namespace apierrors = ::unicorv::machinery::api::errors;
using Error = ::unicorv::machinery::util::errors::Error;

Migrator::Outcome CRDMigrator::Migrate(const std::string& group, const std::string& version, const std::string& kind,
                                       const std::string& plural, const ext::ThirdPartyResourceDataList& data) {
  // Without a lister nothing can match, so the outcome is "not run" with no error, and
  // RemoveStorage goes on to delete the data.
  if (!definitions_) return {};
  auto defs = definitions_();
  // The error matters although nothing ran: RemoveStorage looks at the status before it looks at
  // ran, so a failed lookup never leads to deletion.
  if (!defs.ok()) return {false, defs.status().WithContext("can't determine if TPR should migrate")};
  const crd::CustomResourceDefinition* match = nullptr;
  for (const auto& d : *defs) {
    if (d.Spec.Scope == crd::kNamespaceScoped && d.Spec.Group == group && d.Spec.Version == version &&
        d.Status.AcceptedNames.Kind == kind && d.Status.AcceptedNames.Plural == plural) {
      // Points into defs, which therefore has to stay alive and unchanged until the storage has
      // been built.
      match = &d;
      break;
    }
  }
  if (!match) return {};
  // Static because the strategy and the storage are given their addresses; the objects have to
  // outlive both.
  static const extensions_server::apiserver::UnstructuredObjectTyper typer(&extensions_server::apiserver::Scheme());
  static const extensions_server::apiserver::UnstructuredCopier copier;
  // The objects carry the kind the definition was accepted under.
  customresource::CustomResourceValidator validator{true, {group, version, kind}};
  auto strategy = std::make_shared<const customresource::CustomResourceDefinitionStorageStrategy>(&typer, true, validator);
  auto storage = customresource::NewREST({match->Spec.Group, match->Spec.Names.Plural},
                                         {match->Spec.Group, match->Spec.Version, match->Spec.Names.ListKind}, &copier,
                                         strategy, crd_getter_);
  // Failures are gathered per object, so one bad object does not stop the rest from being moved.
  std::vector<Error> errs;
  for (const auto& item : data.Items) {
    const std::string& name = item.ObjectMeta.Name;
    reflect::Value doc;
    // Valid JSON is not enough: a document such as [1] parses but is no map, and could not take
    // the metadata set below.
    if (base::Status st = reflect::ParseJsonValue(item.Data.data, &doc); !st.ok() || !doc.is_map()) {
      errs.push_back(base::InvalidArgument(fmt::format("can't unmarshal TPR data {}: {}", base::strings::Quote(name),
                                                       st.ok() ? "not a JSON object" : st.message())));
      continue;
    }
    auto meta_json = reflect::ToJson(item.ObjectMeta);
    reflect::Value meta;
    if (!meta_json.ok()) {
      errs.push_back(base::InvalidArgument(fmt::format("can't marshal metadata for TPR data {}: {}",
                                                       base::strings::Quote(name), meta_json.status().message())));
      continue;
    }
    if (base::Status st = reflect::ParseJsonValue(*meta_json, &meta); !st.ok() || !meta.is_map()) {
      errs.push_back(base::InvalidArgument(fmt::format("can't unmarshal TPR data {}: {}", base::strings::Quote(name),
                                                       st.ok() ? "not a JSON object" : st.message())));
      continue;
    }
    // The version belongs to the old stored object; an object about to be created must not carry
    // one.
    meta.as_map().erase("resourceVersion");
    // The stored ObjectMeta replaces whatever metadata the raw document held.
    doc.as_map()["metadata"] = std::move(meta);
    customresource::CustomResource cr;
    // The merged document goes through JSON text once more to fill the typed CustomResource.
    auto whole = reflect::ValueToJson(doc);
    base::Status read = whole.ok() ? reflect::FromJson(*whole, &cr) : whole.status();
    if (!read.ok()) {
      errs.push_back(base::InvalidArgument(
          fmt::format("can't unmarshal TPR data {}: {}", base::strings::Quote(name), read.message())));
      continue;
    }
    auto ctx = server::endpoints::request::WithNamespace(server::registry::rest::Context(), item.ObjectMeta.Namespace);
    auto [made, err] = storage->Create(ctx, machinery::runtime::MakeObject(std::move(cr)), false);
    // Moved by an earlier pass.
    if (err && !apierrors::IsAlreadyExists(err)) {
      errs.push_back(base::Internal(
          fmt::format("can't create CustomResource for TPR data {}: {}", base::strings::Quote(name), err.Text())));
    }
  }
  // Reports a run even when some objects failed; the status carries those failures.
  return {true, machinery::util::errors::NewAggregate(errs).ToStatus()};
}

// Holds the server weakly, so a stored lister does not keep it alive. The server and its
// configuration are looked up at each call, not when the lister is made.
DefinitionLister LoopbackDefinitions(std::weak_ptr<server::server::GenericAPIServer> server) {
  return [server]() -> base::Result<std::vector<crd::CustomResourceDefinition>> {
    auto s = server.lock();
    if (!s || !s->LoopbackClientConfig()) return base::FailedPrecondition("can't create apiextensions client: no loopback configuration");
    // A copy, so the content type set next does not change the server's own loopback
    // configuration.
    auto config = *s->LoopbackClientConfig();
    config.ContentConfig::ContentType = "application/json";
    auto cs = extensions_server::client::clientset::internalclientset::Clientset::NewForConfig(config);
    if (!cs.ok()) return cs.status().WithContext("can't create apiextensions client");
    auto [list, err] = (*cs)->Apiextensions()->CustomResourceDefinitions().List({});
    if (err) return err.ToStatus().WithContext("can't list CustomResourceDefinitions");
    return list.Items;
  };
}

}  // namespace unicorv::pkg::master::thirdparty
