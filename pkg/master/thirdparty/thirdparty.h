// Serves, inside the cluster API server, the objects of every declared
// third-party kind: installs a REST endpoint under /apis/<group>/<version>
// at run time, lists the group in "/apis", and removes both again. Removing
// a resource freezes its data and either moves it into custom resources of a
// matching definition or deletes it.
//
//   auto tpr = thirdparty::ThirdPartyResourceServer::New(server, storage_factory, crd_getter);
//   extensions provider: RESTStorageProvider(*tpr)  // its sync hook drives the four operations
//
// Thread safety: the four operations are called by the sync hook, one at a
// time; discovery reads from request threads. One reader/writer lock guards
// the installed resources.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/extensions/rest/thirdparty_controller.h"
#include "server/registry/generic/options.h"
#include "server/server/genericapiserver.h"
#include "server/server/storage/storage_factory.h"

namespace unicorv::pkg::master::thirdparty {

namespace ext = ::unicorv::pkg::apis::extensions;
namespace generic = ::unicorv::server::registry::generic;

// Moves the data of a removed resource into custom resources.
class Migrator {
 public:
  virtual ~Migrator() = default;
  struct Outcome {
    // Whether a matching definition was found and the copy attempted; the
    // third-party data is then kept, else deleted.
    bool ran = false;
    // Every object that failed, aggregated, or why the definitions could
    // not be read; ok only when neither. Not ok keeps the kind frozen with
    // its data for another try.
    base::Status status;
  };
  virtual Outcome Migrate(const std::string& group, const std::string& version, const std::string& kind,
                          const std::string& plural, const ext::ThirdPartyResourceDataList& data) = 0;
};

class ThirdPartyResourceServer final : public ::unicorv::pkg::registry::extensions::rest::ResourceInterface,
                                       public std::enable_shared_from_this<ThirdPartyResourceServer> {
 public:
  // `storage` gives the backend of every third-party object (that of
  // extensions "thirdpartyresources"); `crd_getter` the options of the
  // custom resources that removed data migrates into. `migrator` null: the
  // one over the loopback client and `crd_getter`.
  static base::Result<std::shared_ptr<ThirdPartyResourceServer>> New(
      std::shared_ptr<server::server::GenericAPIServer> api_server, const server::server::storage::StorageFactory& storage,
      std::shared_ptr<const generic::RESTOptionsGetter> crd_getter, std::shared_ptr<Migrator> migrator = nullptr);

  base::Result<bool> HasThirdPartyResource(const ext::ThirdPartyResource& rsrc) override;
  base::Status InstallThirdPartyResource(const ext::ThirdPartyResource& rsrc) override;
  std::vector<std::string> ListThirdPartyResources() override;
  base::Status RemoveThirdPartyResource(const std::string& path) override;

  struct Entry;
  ~ThirdPartyResourceServer() override;

  // The discovery list of a group path: every resource installed there.
  std::vector<machinery::apis::meta::v1::APIResource> ListAPIResources(const std::string& path);

 private:
  ThirdPartyResourceServer() = default;
  base::Status RemoveStorage(const std::string& path, const std::string& plural);
  // Rebuilds the web service of one version of a group from the resources
  // recorded there, or drops it when none is left; false when no web
  // service has that root.
  bool RefreshVersion(const std::string& path, const std::string& version);

  std::weak_ptr<server::server::GenericAPIServer> server_;
  std::shared_ptr<const generic::RESTOptions> storage_options_;
  std::shared_ptr<const generic::RESTOptionsGetter> crd_getter_;
  std::shared_ptr<Migrator> migrator_;

  base::SharedMutex mu_;
  // Group path ("/apis/<group>") to what is installed there.
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::master::thirdparty
