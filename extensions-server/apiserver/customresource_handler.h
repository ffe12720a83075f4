// The custom resource handler, mounted at "/apis" and below it: every
// resource request for an established definition is served by the generic
// verb handlers over that definition's storage (built once per definition
// UID, on first use); discovery paths go to the discovery handlers; the
// rest to the delegate. Create, update and patch are refused while the
// definition is terminating.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/mutex.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/apiserver/codecs.h"
#include "extensions-server/apiserver/discovery.h"
#include "extensions-server/apiserver/options.h"
#include "extensions-server/registry/customresource/storage.h"
#include "server/admission/interfaces.h"
#include "server/endpoints/handlers/rest.h"

namespace unicorv::extensions_server::apiserver {

namespace api = ::unicorv::extensions_server::apis::apiextensions;

// The storage and the verb handlers of one definition. Never changed once
// published.
struct CRDInfo {
  std::shared_ptr<registry::customresource::REST> Storage;
  std::unique_ptr<UnstructuredObjectTyper> Typer;
  std::unique_ptr<UnstructuredDefaulter> Defaulter;
  ::unicorv::server::endpoints::handlers::RequestScope Scope;
  std::map<std::string, base::http::Handler, std::less<>> Verbs;
};

class CRDHandler {
 public:
  using CRDLister = client::listers::apiextensions::internalversion::CustomResourceDefinitionLister;
  CRDHandler(std::shared_ptr<VersionDiscoveryHandler> versions, std::shared_ptr<GroupDiscoveryHandler> groups,
             std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper, CRDLister lister,
             base::http::Handler delegate, std::shared_ptr<const CRDRESTOptionsGetter> getter,
             std::shared_ptr<::unicorv::server::admission::Interface> admission);

  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const;
  std::shared_ptr<const CRDInfo> GetServingInfoFor(const api::CustomResourceDefinition& crd) const;
  // The storage that serves the definition's resources (for the finalizer).
  std::shared_ptr<registry::customresource::REST> GetCustomResourceListerCollectionDeleter(
      const api::CustomResourceDefinition& crd) const {
    return GetServingInfoFor(crd)->Storage;
  }

 private:
  using StorageMap = std::map<std::string, std::shared_ptr<const CRDInfo>>;
  std::shared_ptr<const CRDInfo> Build(const api::CustomResourceDefinition& crd) const REQUIRES(build_mu_);

  std::shared_ptr<VersionDiscoveryHandler> versions_;
  std::shared_ptr<GroupDiscoveryHandler> groups_;
  std::shared_ptr<::unicorv::server::endpoints::request::RequestContextMapper> mapper_;
  CRDLister lister_;
  base::http::Handler delegate_;
  std::shared_ptr<const CRDRESTOptionsGetter> getter_;
  std::shared_ptr<::unicorv::server::admission::Interface> admission_;
  std::shared_ptr<UnstructuredNegotiatedSerializer> serializer_;
  UnstructuredCreator creator_;
  UnstructuredCopier copier_;

  mutable base::Mutex build_mu_;  // serialises building; reads take no lock
  mutable std::atomic<std::shared_ptr<const StorageMap>> storage_;
};

}  // namespace unicorv::extensions_server::apiserver
