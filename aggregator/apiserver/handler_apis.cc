#include "aggregator/apiserver/handler_apis.h"

#include "aggregator/apis/apiregistration/helpers.h"
#include "aggregator/apis/apiregistration/v1beta1/register.h"
#include "aggregator/scheme/scheme.h"
#include "machinery/api/errors/errors.h"
#include "server/endpoints/handlers/responsewriters/errors.h"
#include "server/endpoints/handlers/responsewriters/writers.h"

namespace unicorv::aggregator::apiserver {

namespace metav1 = machinery::apis::meta::v1;
namespace rw = ::unicorv::server::endpoints::handlers::responsewriters;
namespace http = ::unicorv::base::http;

namespace {

std::vector<apireg::APIService> Copies(const client::listers::APIServiceLister& lister, machinery::util::errors::Error* err) {
  auto [list, e] = lister.List(machinery::labels::Selector::Everything());
  *err = e;
  std::vector<apireg::APIService> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(*s);
  return out;
}

void NoContext(http::ResponseWriter& w, const http::ServerRequest& r) {
  rw::InternalError(w, r, base::Internal("no context found for request"));
}

void Write(const std::optional<::unicorv::server::endpoints::request::Context>& ctx, http::ResponseWriter& w,
           const http::ServerRequest& r, const machinery::runtime::Object& obj) {
  rw::WriteObjectNegotiated(ctx ? &*ctx : nullptr, scheme::Codecs(), machinery::runtime::GroupVersion(), w, r, 200, obj);
}

}  // namespace

metav1::APIGroup OwnDiscoveryGroup() {
  const auto gv = apireg::v1beta1::SchemeGroupVersion();
  metav1::GroupVersionForDiscovery v{gv.Group + "/" + gv.Version, gv.Version};
  metav1::APIGroup g;
  g.Name = apireg::kGroupName;
  g.Versions = {v};
  g.PreferredVersion = v;
  return g;
}

std::optional<metav1::APIGroup> ConvertToDiscoveryAPIGroup(std::vector<apireg::APIService> services) {
  auto sorted = apireg::SortedByGroupAndVersion(std::move(services));
  std::optional<metav1::APIGroup> out;
  for (const auto& group : sorted) {
    for (const auto& s : group) {
      if (!apireg::IsAPIServiceConditionTrue(s, apireg::kAvailable)) continue;
      metav1::GroupVersionForDiscovery v{s.Spec.Group + "/" + s.Spec.Version, s.Spec.Version};
      if (!out) {
        out.emplace();
        out->Name = s.Spec.Group;
        out->PreferredVersion = v;
      }
      out->Versions.push_back(v);
    }
  }
  return out;
}

metav1::APIGroupList MergedGroupList(std::vector<apireg::APIService> services) {
  metav1::APIGroupList list;
  list.Groups.push_back(OwnDiscoveryGroup());
  for (auto& group : apireg::SortedByGroupAndVersion(std::move(services))) {
    if (group.front().Spec.Group.empty()) continue;  // the legacy "v1." is served under "/api"
    if (auto g = ConvertToDiscoveryAPIGroup(std::move(group))) list.Groups.push_back(std::move(*g));
  }
  return list;
}

http::Handler NewAPIsHandler(client::listers::APIServiceLister lister, ContextMapperPtr mapper) {
  return [lister = std::move(lister), mapper = std::move(mapper)](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = mapper->Get(r);
    if (!ctx) return NoContext(w, r);
    machinery::util::errors::Error err;
    auto services = Copies(lister, &err);
    if (err) {
      (void)w.Send(http::PlainError(500, err.Text()));
      return;
    }
    Write(ctx, w, r, machinery::runtime::Object::From(MergedGroupList(std::move(services))));
  };
}

http::Handler NewAPIGroupHandler(std::string group, client::listers::APIServiceLister lister, ContextMapperPtr mapper,
                                 http::Handler delegate) {
  return [group = std::move(group), lister = std::move(lister), mapper = std::move(mapper),
          delegate = std::move(delegate)](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = mapper->Get(r);
    if (!ctx) return NoContext(w, r);
    machinery::util::errors::Error err;
    auto all = Copies(lister, &err);
    if (err) {
      if (const auto* se = machinery::api::errors::AsStatusError(err)) {
        rw::WriteRawJSON(se->ErrStatus.Code, machinery::runtime::Object::From(se->ErrStatus), w);
      } else {
        (void)w.Send(http::PlainError(500, err.Text()));
      }
      return;
    }
    std::vector<apireg::APIService> mine;
    for (auto& s : all) {
      if (s.Spec.Group == group) mine.push_back(std::move(s));
    }
    if (mine.empty()) {
      if (delegate) return delegate(r, w);
      (void)w.Send(http::PlainError(404, "404 page not found"));
      return;
    }
    auto g = ConvertToDiscoveryAPIGroup(std::move(mine));
    if (!g) {
      (void)w.Send(http::PlainError(404, ""));
      return;
    }
    Write(ctx, w, r, machinery::runtime::Object::From(std::move(*g)));
  };
}

}  // namespace unicorv::aggregator::apiserver
