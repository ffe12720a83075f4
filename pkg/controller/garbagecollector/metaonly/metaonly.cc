/*
 * Turns an untyped resource client into a list-and-watch of metadata records. Both paths share one
 * conversion, which encodes an untyped object to JSON and decodes that text into the smaller
 * record. Listing converts item by item in the caller's thread. Watching converts in a background
 * thread that takes events from the inner watch and puts them into a second queue for the reader,
 * so stopping has to reach both queues.
 */
#include "pkg/controller/garbagecollector/metaonly/metaonly.h"

#include <thread>

#include "machinery/reflect/json.h"

namespace unicorv::pkg::controller::garbagecollector::metaonly {

namespace unstructured = ::unicorv::machinery::apis::meta::v1::unstructured;
namespace watch = ::unicorv::machinery::watch;
namespace runtime = ::unicorv::machinery::runtime;
using Error = machinery::util::errors::Error;

namespace {

// Hands on the inner watch's events with their objects reduced; errors pass
// unchanged.
class MetaWatch final : public watch::Interface {
 public:
  // The thread starts in the body, once inner_ and out_ exist, because Pump uses both from its
  // first step.
  explicit MetaWatch(std::shared_ptr<watch::Interface> inner) : inner_(std::move(inner)) {
    pump_ = std::jthread([this] { Pump(); });
  }
  // Being the last member, pump_ is destroyed first, and its join happens while inner_ and out_
  // are still alive. Stop must come before that join, or Pump could go on waiting for an event. It
  // runs again here even if the caller has already stopped the watch.
  ~MetaWatch() override { Stop(); }
  watch::Queue<watch::Event>& ResultChan() override { return out_; }
  void Stop() override {
    // Pump can be waiting on either side, in Take on the inner queue or in Put on out_, so both
    // are ended.
    inner_->Stop();
    out_.Abandon();
  }

 private:
  void Pump() {
    while (auto ev = inner_->ResultChan().Take()) {
      watch::Event e = std::move(*ev);
      const auto* u = e.object ? e.object->As<unstructured::Unstructured>() : nullptr;
      if (u) {
        auto m = FromUnstructured(*u);
        // An object that does not decode stays in the event as it came, whereas in a list one such
        // item fails the whole answer.
        if (m.ok()) e.object = std::make_shared<runtime::Object>(runtime::Object::From(std::move(*m)));
      }
      if (!out_.Put(std::move(e))) break;
    }
    out_.Close();
  }

  std::shared_ptr<watch::Interface> inner_;
  watch::Queue<watch::Event> out_{64};
  std::jthread pump_;
};

}  // namespace

base::Result<MetadataOnlyObject> FromUnstructured(const unstructured::Unstructured& u) {
  std::string json;
  if (auto s = unstructured::UnstructuredJSONSchemeInstance().Encode(runtime::Object::From(u), &json); !s.ok()) {
    return s;
  }
  MetadataOnlyObject out;
  if (auto s = machinery::reflect::FromJson(json, &out); !s.ok()) return s;
  return out;
}

std::shared_ptr<client::tools::cache::ListerWatcher> NewListWatch(client::dynamic::ResourceClient rc) {
  // The list and watch functions both hold the client through this pointer, so it lives as long as
  // either of them.
  auto shared = std::make_shared<client::dynamic::ResourceClient>(std::move(rc));
  auto list = [shared](const metav1::ListOptions& opts) -> std::pair<runtime::ObjectPtr, Error> {
    auto [obj, err] = shared->List(opts);
    if (err) return {nullptr, err};
    const auto* l = obj ? obj->As<unstructured::UnstructuredList>() : nullptr;
    if (!l) return {nullptr, Error(base::Internal("list answer is not an untyped list"))};
    MetadataOnlyObjectList out;
    out.TypeMeta.APIVersion = l->GetAPIVersion();
    out.TypeMeta.Kind = l->GetKind();
    out.ListMeta.ResourceVersion = l->GetResourceVersion();
    out.ListMeta.SelfLink = l->GetSelfLink();
    for (const auto& item : l->Items) {
      auto m = FromUnstructured(item);
      if (!m.ok()) return {nullptr, Error(m.status())};
      out.Items.push_back(std::move(*m));
    }
    return {std::make_shared<runtime::Object>(runtime::Object::From(std::move(out))), {}};
  };
  auto watch_fn = [shared](const metav1::ListOptions& opts) -> std::pair<client::tools::cache::WatchPtr, Error> {
    auto [w, err] = shared->Watch(opts);
    if (err) return {nullptr, err};
    return {std::make_shared<MetaWatch>(std::move(w)), {}};
  };
  return std::make_shared<client::tools::cache::ListWatch>(list, watch_fn);
}

}  // namespace unicorv::pkg::controller::garbagecollector::metaonly
