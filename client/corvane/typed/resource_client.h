// The typed resource client family: one template for every resource of
// every group version. A client is bound to its group version's REST
// client and, for a namespaced resource, to one namespace ("" = all, for
// List, Watch and DeleteCollection; the REST client refuses it, unsent, to
// Create and to the gets, updates and deletes that name an object, while a
// Patch goes out to the unnamespaced path); each verb builds exactly one
// request and decodes the answer into a fresh T.
//
//   corvane::Clientset cs = ...;
//   auto [pod, err] = cs.CoreV1()->Pods("default").Get("web", {});
//   if (err) return err;
//
// Verbs that decode return the object beside the error; after a failure
// it is empty. Option records
// are taken by value; the caller's are never changed.
//
// Thread safety: clients are immutable; use one from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/rest/client.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/watch/watch.h"

namespace unicorv::client::corvane::typed {

namespace metav1 = machinery::apis::meta::v1;
using rest::Error;
using WatchPtr = std::shared_ptr<machinery::watch::Interface>;

inline constexpr char kStrategicMergePatch[] = "application/strategic-merge-patch+json";
inline constexpr char kMergePatch[] = "application/merge-patch+json";
inline constexpr char kJSONPatch[] = "application/json-patch+json";

// Fills a group client's configuration in place: its group version, API
// path ("/api" for the core group, else "/apis") and serializer replace
// whatever was set, and the default user agent goes in when none is set.
// Everything else (host, credentials, limiter, time-out) is left as it is.
// Never fails; the status keeps the builders' shape.
base::Status SetConfigDefaults(rest::Config* config, const machinery::runtime::GroupVersion& gv,
                               std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> serializer);

// A group client's REST client from a copy of `config` with the defaults
// above, with a serializer of the caller's (the internal clientset's
// converting codecs).
base::Result<std::shared_ptr<rest::RESTClient>> NewGroupRESTClientWith(
    const rest::Config& config, const machinery::runtime::GroupVersion& gv,
    std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> serializer);

// A group client's REST client: the configuration copied and given the
// defaults above, with the client scheme's direct codecs.
base::Result<std::shared_ptr<rest::RESTClient>> NewGroupRESTClient(const rest::Config& config,
                                                                  const machinery::runtime::GroupVersion& gv);

// The type-erased half of every typed client: requests on objects.
class ResourceClientBase {
 public:
  // `codec` turns option records into query parameters; null: the client
  // scheme's.
  ResourceClientBase(std::shared_ptr<rest::RESTClient> client, std::string resource, bool namespaced,
                     std::string ns, const machinery::runtime::ParameterCodec* codec = nullptr)
      : client_(std::move(client)), resource_(std::move(resource)), namespaced_(namespaced), ns_(std::move(ns)),
        codec_(codec) {}

  const std::shared_ptr<rest::RESTClient>& RESTClient() const { return client_; }
  const std::string& Namespace() const { return ns_; }

 protected:
  using ObjectPtr = machinery::runtime::ObjectPtr;
  using TypeInfo = machinery::reflect::TypeInfo;

  // A request of `verb` with the namespace (when namespaced) and resource set.
  rest::Request New(std::string_view verb) const;
  rest::Request NewPatch(std::string_view patch_type) const;
  // Runs `r` and decodes into a new object of type t.
  static std::pair<ObjectPtr, Error> Decode(rest::Request r, const TypeInfo* t);

  std::pair<ObjectPtr, Error> CreateObject(ObjectPtr obj, const TypeInfo* t) const;
  std::pair<ObjectPtr, Error> UpdateObject(ObjectPtr obj, std::string_view name, bool status,
                                           const TypeInfo* t) const;
  Error DeleteNamed(std::string_view name, const metav1::DeleteOptions* options) const;
  Error DeleteAll(const metav1::DeleteOptions* options, metav1::ListOptions list) const;
  std::pair<ObjectPtr, Error> GetNamed(std::string_view name, metav1::GetOptions options, const TypeInfo* t) const;
  std::pair<ObjectPtr, Error> ListAll(metav1::ListOptions options, const TypeInfo* t) const;
  std::pair<WatchPtr, Error> WatchAll(metav1::ListOptions options) const;
  std::pair<ObjectPtr, Error> PatchNamed(std::string_view name, std::string_view patch_type, std::string data,
                                         const std::vector<std::string>& subresources, const TypeInfo* t) const;

  const machinery::runtime::ParameterCodec& Codec() const;

  std::shared_ptr<rest::RESTClient> client_;
  std::string resource_;
  bool namespaced_;
  std::string ns_;
  const machinery::runtime::ParameterCodec* codec_;
};

// Takes the T out of a decoded object (an empty T when decoding made none).
template <typename T>
T Take(const machinery::runtime::ObjectPtr& obj) {
  if (obj) {
    if (T* t = obj->As<T>()) return std::move(*t);
  }
  return T{};
}

// The verbs of one resource. HasStatus adds UpdateStatus.
template <typename T, typename TList, bool HasStatus = false>
class ResourceClient : public ResourceClientBase {
 public:
  using ObjectType = T;
  using ListType = TList;
  using ResourceClientBase::ResourceClientBase;

  std::pair<T, Error> Create(const T& obj) const {
    auto [out, err] = CreateObject(machinery::runtime::MakeObject(obj), Type());
    return {Take<T>(out), err};
  }
  std::pair<T, Error> Update(const T& obj) const {
    auto [out, err] = UpdateObject(machinery::runtime::MakeObject(obj), obj.ObjectMeta.Name, false, Type());
    return {Take<T>(out), err};
  }
  std::pair<T, Error> UpdateStatus(const T& obj) const
    requires HasStatus
  {
    auto [out, err] = UpdateObject(machinery::runtime::MakeObject(obj), obj.ObjectMeta.Name, true, Type());
    return {Take<T>(out), err};
  }
  // Null options send no body.
  Error Delete(std::string_view name, const metav1::DeleteOptions* options) const {
    return DeleteNamed(name, options);
  }
  Error DeleteCollection(const metav1::DeleteOptions* options, metav1::ListOptions list) const {
    return DeleteAll(options, std::move(list));
  }
  std::pair<T, Error> Get(std::string_view name, metav1::GetOptions options) const {
    auto [out, err] = GetNamed(name, std::move(options), Type());
    return {Take<T>(out), err};
  }
  std::pair<TList, Error> List(metav1::ListOptions options) const {
    auto [out, err] = ListAll(std::move(options), machinery::reflect::TypeOf<TList>());
    return {Take<TList>(out), err};
  }
  std::pair<WatchPtr, Error> Watch(metav1::ListOptions options) const { return WatchAll(std::move(options)); }
  // The subresource names form one path after the name ("status" patches
  // the status). The bytes go as they are, under the patch type.
  std::pair<T, Error> Patch(std::string_view name, std::string_view patch_type, std::string data,
                            const std::vector<std::string>& subresources = {}) const {
    auto [out, err] = PatchNamed(name, patch_type, std::move(data), subresources, Type());
    return {Take<T>(out), err};
  }

 protected:
  static const machinery::reflect::TypeInfo* Type() { return machinery::reflect::TypeOf<T>(); }
};

// A review kind: a create-only question whose verdict is the returned status.
template <typename T>
class CreateOnlyClient : public ResourceClientBase {
 public:
  using ResourceClientBase::ResourceClientBase;
  std::pair<T, Error> Create(const T& obj) const {
    auto [out, err] = CreateObject(machinery::runtime::MakeObject(obj), machinery::reflect::TypeOf<T>());
    return {Take<T>(out), err};
  }
};

// What every group client holds: the one REST client its resources share.
class GroupClient {
 public:
  explicit GroupClient(std::shared_ptr<rest::RESTClient> c, const machinery::runtime::ParameterCodec* codec = nullptr)
      : client_(std::move(c)), codec_(codec) {}
  const std::shared_ptr<rest::RESTClient>& RESTClient() const { return client_; }

 protected:
  template <typename C>
  C Namespaced(const char* resource, std::string ns) const {
    return C(client_, resource, true, std::move(ns), codec_);
  }
  template <typename C>
  C Cluster(const char* resource) const {
    return C(client_, resource, false, "", codec_);
  }

  std::shared_ptr<rest::RESTClient> client_;
  const machinery::runtime::ParameterCodec* codec_;
};

}  // namespace unicorv::client::corvane::typed
