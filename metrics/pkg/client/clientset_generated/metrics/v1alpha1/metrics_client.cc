/*
 * Sends reads and watches of node and pod metrics and decodes the replies with a scheme of its
 * own. NewForConfig builds a REST client around that scheme, and the client object hands it to
 * Nodes or Pods. These share ownership of it, so they stay usable after the client object is gone.
 * Gets and lists both pass through Fetch, where the null pointer tells them apart; watches pass
 * through WatchOf.
 */
#include "metrics/pkg/client/clientset_generated/metrics/v1alpha1/metrics_client.h"

#include "client/corvane/typed/resource_client.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "metrics/pkg/apis/metrics/v1alpha1/register.h"

namespace unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1 {

namespace {

namespace rest = ::unicorv::client::rest;

// A read of one object when `name` is set (an empty name is refused by the
// request, never sent as a list), else of the collection.
template <typename T>
std::pair<T, Error> Fetch(const std::shared_ptr<rest::RESTClient>& rc, const std::string& ns, const char* resource,
                          const std::string* name, const machinery::labels::Selector* selector) {
  auto req = rc->Get();
  // With "default" the path holds namespaces/default/pods; with "" that segment is left out and
  // pods of all namespaces are read.
  if (!ns.empty()) req.Namespace(ns);
  req.Resource(resource);
  if (name) req.Name(*name);
  // An empty selector adds no parameter, while app=web is sent as labelSelector=app%3Dweb.
  if (selector && !selector->Empty()) req.Param("labelSelector", selector->String());
  // Read by the serializer of the format the reply names.
  auto out = machinery::runtime::MakeObject(T{});
  // A failure yields a default-built record, which looks like an empty answer, so callers must
  // test the error first.
  if (Error err = req.Do().Into(out)) return {T{}, err};
  return {std::move(*out->template As<T>()), {}};
}

std::pair<std::shared_ptr<machinery::watch::Interface>, Error> WatchOf(const std::shared_ptr<rest::RESTClient>& rc,
                                                                       const std::string& ns, const char* resource,
                                                                       const machinery::labels::Selector& selector) {
  auto req = rc->Get();
  if (!ns.empty()) req.Namespace(ns);
  // The path is that of a list; this parameter is what asks for a stream instead.
  req.Resource(resource).Param("watch", "true");
  if (!selector.Empty()) req.Param("labelSelector", selector.String());
  return req.Watch();
}

// The metrics kinds and the common option kinds, built once.
const machinery::runtime::serializer::CodecFactory& Codecs() {
  // Initialization of a local static runs once even with several threads. Scheme and factory are
  // never freed, so clients may use them until the process ends.
  static const auto* codecs = [] {
    auto* scheme = new machinery::runtime::Scheme();
    (void)::unicorv::metrics::pkg::apis::metrics::v1alpha1::AddToScheme(scheme);
    // Adds the common kinds under the empty group's "v1", beside those registered for
    // metrics/v1alpha1.
    machinery::apis::meta::v1::AddToGroupVersion(scheme, machinery::runtime::GroupVersion("", "v1"));
    return new machinery::runtime::serializer::CodecFactory(scheme);
  }();
  return *codecs;
}

// Nodes belong to no namespace, so the calls here pass "" and the path goes straight to nodes.
class Nodes final : public NodeMetricsInterface {
 public:
  explicit Nodes(std::shared_ptr<rest::RESTClient> rc) : rc_(std::move(rc)) {}
  std::pair<api::NodeMetrics, Error> Get(const std::string& name) override {
    return Fetch<api::NodeMetrics>(rc_, "", "nodes", &name, nullptr);
  }
  std::pair<api::NodeMetricsList, Error> List(const machinery::labels::Selector& selector) override {
    return Fetch<api::NodeMetricsList>(rc_, "", "nodes", nullptr, &selector);
  }
  std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch(
      const machinery::labels::Selector& selector) override {
    return WatchOf(rc_, "", "nodes", selector);
  }

 private:
  std::shared_ptr<rest::RESTClient> rc_;
};

// The namespace is copied in and fixed for the life of the object; another namespace needs another
// object.
class Pods final : public PodMetricsInterface {
 public:
  Pods(std::shared_ptr<rest::RESTClient> rc, std::string ns) : rc_(std::move(rc)), ns_(std::move(ns)) {}
  std::pair<api::PodMetrics, Error> Get(const std::string& name) override {
    return Fetch<api::PodMetrics>(rc_, ns_, "pods", &name, nullptr);
  }
  std::pair<api::PodMetricsList, Error> List(const machinery::labels::Selector& selector) override {
    return Fetch<api::PodMetricsList>(rc_, ns_, "pods", nullptr, &selector);
  }
  std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch(
      const machinery::labels::Selector& selector) override {
    return WatchOf(rc_, ns_, "pods", selector);
  }

 private:
  std::shared_ptr<rest::RESTClient> rc_;
  std::string ns_;
};

}  // namespace

std::unique_ptr<NodeMetricsInterface> MetricsV1alpha1Client::NodeMetricses() { return std::make_unique<Nodes>(rc_); }

std::unique_ptr<PodMetricsInterface> MetricsV1alpha1Client::PodMetricses(const std::string& ns) {
  return std::make_unique<Pods>(rc_, ns);
}

base::Result<std::shared_ptr<MetricsV1alpha1Client>> NewForConfig(const rest::Config& config) {
  // The version is spelled out because api::SchemeGroupVersion() would give the internal one,
  // which is not the version in the served path.
  auto rc = ::unicorv::client::corvane::typed::NewGroupRESTClientWith(
      config, machinery::runtime::GroupVersion(api::kGroupName, "v1alpha1"),
      std::make_shared<machinery::runtime::serializer::DirectCodecFactory>(Codecs()));
  if (!rc.ok()) return rc.status();
  return std::make_shared<MetricsV1alpha1Client>(*rc);
}

}  // namespace unicorv::metrics::pkg::client::clientset_generated::metrics::v1alpha1
