// The untyped client: reads and writes objects of any resource of one group
// version as nested maps in JSON, with no compiled-in types.
//
// Thread safety: Client and ResourceClient are immutable values; concurrent
// requests are as safe as the REST client under them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/status.h"
#include "client/rest/config.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/types/types.h"
#include "machinery/util/errors/errors.h"
#include "machinery/watch/watch.h"

namespace unicorv::client::dynamic {

namespace metav1 = machinery::apis::meta::v1;
using machinery::apis::meta::v1::unstructured::Unstructured;
using Error = machinery::util::errors::Error;

// JSON sent and accepted; objects decoded untyped; watch streams framed as
// JSON. No group version is set.
rest::ContentConfig ContentConfig();

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<rest::RESTClient> cl, metav1::APIResource resource, std::string ns,
                 const machinery::runtime::ParameterCodec* codec)
      : cl_(std::move(cl)), resource_(std::move(resource)), ns_(std::move(ns)), parameterCodec_(codec) {}

  // The decoded list (an UnstructuredList) or the error.
  std::pair<machinery::runtime::ObjectPtr, Error> List(const metav1::ListOptions& opts) const;
  std::pair<Unstructured, Error> Get(const std::string& name, const metav1::GetOptions& opts) const;
  Error Delete(const std::string& name, const metav1::DeleteOptions* opts) const;
  Error DeleteCollection(const metav1::DeleteOptions* delete_opts, const metav1::ListOptions& list_opts) const;
  std::pair<Unstructured, Error> Create(const Unstructured& obj) const;
  // Addressed by the object's own name; an object without one is refused
  // before anything is sent.
  std::pair<Unstructured, Error> Update(const Unstructured& obj) const;
  // Always a watch, whatever opts.Watch says.
  std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch(const metav1::ListOptions& opts) const;
  std::pair<Unstructured, Error> Patch(const std::string& name, const machinery::types::PatchType& pt,
                                       const std::string& data) const;

 private:
  const machinery::runtime::ParameterCodec& Codec() const;
  std::pair<Unstructured, Error> Into(rest::Request req) const;

  std::shared_ptr<rest::RESTClient> cl_;
  metav1::APIResource resource_;
  std::string ns_;
  const machinery::runtime::ParameterCodec* parameterCodec_;  // null: the default
};

class Client {
 public:
  explicit Client(std::shared_ptr<rest::RESTClient> cl, const machinery::runtime::ParameterCodec* codec = nullptr)
      : cl_(std::move(cl)), parameterCodec_(codec) {}

  std::shared_ptr<util::flowcontrol::RateLimiter> GetRateLimiter() const {
    return cl_ ? cl_->GetRateLimiter() : nullptr;
  }
  // The namespace is ignored for a cluster-scoped resource.
  ResourceClient Resource(const metav1::APIResource& resource, const std::string& ns) const {
    return ResourceClient(cl_, resource, ns, parameterCodec_);
  }
  // A new client with the same REST client; `codec` must outlive it.
  Client ParameterCodec(const machinery::runtime::ParameterCodec* codec) const { return Client(cl_, codec); }
  const std::shared_ptr<rest::RESTClient>& RESTClient() const { return cl_; }

 private:
  std::shared_ptr<rest::RESTClient> cl_;
  const machinery::runtime::ParameterCodec* parameterCodec_;
};

// Works on a copy of config: JSON content (a negotiated serializer already
// named in config is kept), API path "/api" when empty. The configuration
// must name a group version.
base::Result<std::shared_ptr<Client>> NewClient(const rest::Config& config);

}  // namespace unicorv::client::dynamic
