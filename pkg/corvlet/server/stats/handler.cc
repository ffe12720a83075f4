/*
 * Turns HTTP requests below a root path into StatsProvider and SummaryProvider calls and sends the
 * results as indented JSON. The provider-backed handlers decode the body with ParseStatsRequest,
 * narrow it with CollectorRequest, query the provider and finish in WriteResponse; the summary
 * handler ignores the body. Failed lookups and decoding errors go through HandleError or straight
 * to Plain. The handlers keep the raw provider and summary pointers, so both objects must outlive
 * the service that CreateHandlers returns.
 */
#include "pkg/corvlet/server/stats/handler.h"

#include <filesystem>
#include <fmt/format.h>

#include "base/http/http.h"
#include "base/log.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/print.h"
#include "machinery/runtime/serializer/json/json.h"

namespace unicorv::pkg::corvlet::server::stats {

UNICORV_RECORD(StatsRequest, UNICORV_FIELD(ContainerName, "containerName,omitempty"),
               UNICORV_FIELD(NumStats, "num_stats,omitempty"), UNICORV_FIELD(Start, "start,omitempty"),
               UNICORV_FIELD(End, "end,omitempty"), UNICORV_FIELD(Subcontainers, "subcontainers,omitempty"))

namespace {

namespace ws = ::unicorv::server::server::webservice;
namespace http = ::unicorv::base::http;
namespace reflect = ::unicorv::machinery::reflect;

// The body is the text alone, as the agent's other error answers are.
void Plain(http::ResponseWriter& w, int status, std::string_view text) {
  http::Response r = http::PlainError(status, text);
  r.body().pop_back();  // the plain error's own line feed
  // Must follow the edit of the body, so that the declared length matches the shortened text.
  r.prepare_payload();
  (void)w.Send(std::move(r));
}

template <typename T>
void WriteResponse(http::ResponseWriter& w, const T& v) {
  auto json = reflect::ToJson(v);
  // Encoding finishes before a response is built, so a value that cannot be encoded can still be
  // answered with 500. This path does not log and adds no "Internal Error: " prefix.
  if (!json.ok()) {
    Plain(w, 500, json.status().message());
    return;
  }
  http::Response r{http::bh::status::ok, 11};
  r.set(http::bh::field::content_type, "application/json");
  // One blank before every line, one more per level.
  r.body() = machinery::runtime::serializer::json::IndentJSON(*json, " ", " ");
  if (auto st = w.Send(std::move(r)); !st.ok()) base::LogError("Error writing response: {}", st.message());
}

void HandleError(http::ResponseWriter& w, const std::string& request, const base::Status& err) {
  // Only this error keeps its bare text and goes unlogged. Everything else is a logged 500,
  // including a body that does not decode: "{not json" yields 500, not 400.
  if (base::Is(err, kErrContainerNotFound)) {
    Plain(w, 404, err.message());
    return;
  }
  std::string msg = fmt::format("Internal Error: {}", err.message());
  base::LogError("HTTP InternalServerError serving {}: {}", request, msg);
  Plain(w, 500, msg);
}

// The request as log lines show a record: {Field:value ...}.
std::string Text(const StatsRequest& r) { return reflect::FieldsText(r); }

// Drops ContainerName and Subcontainers, which reach the provider as separate arguments or, on the
// root and pod routes, not at all.
sc::ContainerInfoRequest CollectorRequest(const StatsRequest& r) {
  return {.NumStats = r.NumStats, .Start = r.Start, .End = r.End};
}

std::string ParamsText(const ws::PathParams& p) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : p) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

}  // namespace

base::Result<StatsRequest> ParseStatsRequest(std::string_view body) {
  StatsRequest r;
  size_t first = body.find_first_not_of(" \t\r\n");
  // A blank body has no JSON value to decode, so it returns the defaults, with NumStats at 60.
  if (first == std::string_view::npos) return r;
  UNICORV_RETURN_IF_ERROR(reflect::FromJson(body, &r));
  return r;
}

// The summary provider keeps the address of fs_, so fs_ must stay declared before summary_: it is
// then built first and destroyed last.
ResourceAnalyzer::ResourceAnalyzer(StatsProvider* provider, std::chrono::milliseconds volume_period, ImageBytes images)
    : fs_(provider, volume_period), summary_(NewSummaryProvider(provider, &fs_, std::move(images))) {}

ws::WebServicePtr CreateHandlers(const std::string& root, StatsProvider* provider, SummaryProvider* summary) {
  auto s = std::make_shared<ws::WebService>(root);
  auto stats = [provider](http::ServerRequest& r, http::ResponseWriter& w, const ws::PathParams&) {
    auto q = ParseStatsRequest(r.msg.body());
    if (!q.ok()) return HandleError(w, "/stats", q.status());
    auto [infos, err] = provider->GetRawContainerInfo("/", CollectorRequest(*q), false);
    auto it = infos.find("/");
    // Any error wins here, even beside a "/" entry. A successful call without that entry becomes
    // the not-found error, hence 404.
    if (!err.ok() || it == infos.end()) {
      return HandleError(w, "/stats " + Text(*q), err.ok() ? base::Status(kErrContainerNotFound) : err);
    }
    WriteResponse(w, it->second);
  };
  auto summary_h = [summary](http::ServerRequest&, http::ResponseWriter& w, const ws::PathParams&) {
    auto got = summary->Get();
    if (!got.ok()) return HandleError(w, "/stats/summary", got.status());
    WriteResponse(w, *got);
  };
  auto system = [provider](http::ServerRequest& r, http::ResponseWriter& w, const ws::PathParams&) {
    auto q = ParseStatsRequest(r.msg.body());
    if (!q.ok()) return HandleError(w, "/stats/container", q.status());
    // The added slash makes the path absolute, so ".." cannot climb above the root:
    // "a/../system.slice" becomes "/system.slice", and an empty name becomes "/".
    std::string name = std::filesystem::path("/" + q->ContainerName).lexically_normal().string();
    // Normalising keeps a trailing slash, so "a/" arrives as "/a/" and is cut to "/a" to match the
    // map key. The size test spares "/" itself.
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    auto [infos, err] = provider->GetRawContainerInfo(name, CollectorRequest(*q), q->Subcontainers);
    if (!err.ok()) {
      // An error fails the request only if the named container is missing. Otherwise it is logged
      // and the partial map is sent with 200.
      if (!infos.contains(name)) return HandleError(w, "/stats/container " + Text(*q), err);
      base::LogError("Partial failure issuing GetRawContainerInfo({}): {}", Text(*q), err.message());
    }
    WriteResponse(w, infos);
  };
  auto pod = [provider](http::ServerRequest& r, http::ResponseWriter& w, const ws::PathParams& path) {
    std::string url(r.msg.target());
    auto q = ParseStatsRequest(r.msg.body());
    if (!q.ok()) return HandleError(w, url, q.status());
    // The short route supplies neither value, so these stand in; path values overwrite them on the
    // long route.
    ws::PathParams p{{"namespace", "default"}, {"uid", ""}};
    for (const auto& [k, v] : path) p[k] = v;
    if (p["podName"].empty() || p["containerName"].empty()) {
      Plain(w, 400, "Invalid pod container request: " + ParamsText(p));
      return;
    }
    auto found = provider->GetPodByName(p["namespace"], p["podName"]);
    if (!found) {
      UNICORV_V(4)("Container not found: {}", ParamsText(p));
      Plain(w, 404, kErrContainerNotFound.message());
      return;
    }
    // The provider takes the pod as name_namespace, for example "web_default".
    auto info = provider->GetContainerInfo(found->ObjectMeta.Name + "_" + found->ObjectMeta.Namespace, p["uid"],
                                           p["containerName"], CollectorRequest(*q));
    if (!info.ok()) return HandleError(w, url + " " + Text(*q), info.status());
    WriteResponse(w, *info);
  };
  const std::pair<std::string, ws::RouteHandler> routes[] = {
      {"", stats},
      {"/summary", summary_h},
      {"/container", system},
      {"/{podName}/{containerName}", pod},
      {"/{namespace}/{podName}/{uid}/{containerName}", pod}};
  for (const auto& [path, h] : routes) {
    for (const char* method : {"GET", "POST"}) {
      s->Add({.method = method, .path = path, .handler = h, .produces = {"application/json"}});
    }
  }
  return s;
}

}  // namespace unicorv::pkg::corvlet::server::stats
