/*
 * Routes HTTP requests to the handlers of registered web services. Each change to the services or
 * the error handler is made under mu_ and ends in Publish, which builds a new Table with the route
 * templates already split. A request takes a reference to the current Table and then matches
 * without the lock. DispatchFrom runs the first route, in order of adding, that passes path,
 * method, body type and Accept; when none does, the furthest stage reached picks the error.
 */
#include "server/server/webservice/container.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/http/http.h"
#include "base/log.h"

namespace unicorv::server::server::webservice {
namespace {

namespace http = base::http;

// The views point into `p`, so its storage must outlive the result. Empty segments are dropped:
// "/api//v1/" gives "api" and "v1", and "/" gives nothing.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i >= p.size()) break;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

// A root of "/" counts as empty here, so "/" and "/healthz" give "/healthz" rather than two
// slashes; "/api" and "v1" give "/api/v1".
std::string Join(const std::string& root, const std::string& rel) {
  std::string r = root == "/" ? "" : root;
  if (rel.empty() || rel == "/") return r.empty() ? "/" : r;
  return r + (rel.front() == '/' ? "" : "/") + rel;
}

// The bare media type ("application/json" of "application/json; charset=utf-8").
std::string_view MediaType(std::string_view v) {
  auto semi = v.find(';');
  v = v.substr(0, semi);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

bool Accepts(std::string_view accept, const std::vector<std::string>& produces) {
  if (produces.empty() || accept.empty()) return true;
  size_t i = 0;
  // With `<=`, the place after a trailing comma is read as an empty entry; the last entry sets `i`
  // to size() + 1, which ends the loop.
  while (i <= accept.size()) {
    size_t j = accept.find(',', i);
    if (j == std::string_view::npos) j = accept.size();
    auto mt = MediaType(accept.substr(i, j - i));
    if (mt == "*/*") return true;
    for (const auto& p : produces) {
      if (mt == p) return true;
      if (mt.ends_with("/*") && std::string_view(p).starts_with(mt.substr(0, mt.size() - 1))) return true;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

namespace {

// The next segment of `p` from `*i` on (slashes collapse); false at the end.
bool NextSegment(std::string_view p, size_t* i, std::string_view* seg) {
  while (*i < p.size() && p[*i] == '/') ++*i;
  if (*i >= p.size()) return false;
  size_t j = p.find('/', *i);
  if (j == std::string_view::npos) j = p.size();
  *seg = p.substr(*i, j - *i);
  *i = j;
  return true;
}

// A route's template split once: literal segments and parameters, up to a
// tail parameter ("{path:*}", any number of segments, maybe none) that
// ends it. The container tries every route of a service on each request,
// so a match compares segments without scanning the template again and
// builds parameters only once it matched.
struct Template {
  struct Segment {
    std::string text;  // a literal, or the parameter's name
    bool param = false;
  };
  std::vector<Segment> segments;
  std::optional<std::string> tail;  // the tail parameter's name

  explicit Template(std::string_view tmpl) {
    size_t pos = 0;
    std::string_view t;
    while (NextSegment(tmpl, &pos, &t)) {
      const bool param = t.size() >= 2 && t.front() == '{' && t.back() == '}';
      if (param && t.ends_with(":*}")) {
        // Four characters go, the "{" and the ":*}": "{path:*}" has eight, which leaves "path".
        // Template text after the tail is not read.
        tail = std::string(t.substr(1, t.size() - 4));
        break;
      }
      segments.push_back({std::string(param ? t.substr(1, t.size() - 2) : t), param});
    }
  }

  // Checks the count and the literals before building anything, so a failed match leaves `*params`
  // untouched, and a null `params` asks only for yes or no. Values are copied, so they do not
  // depend on the path's storage.
  bool Match(const std::vector<std::string_view>& ps, PathParams* params) const {
    // Without a tail the counts must be equal; with one the path may be longer.
    // "/api/v1/proxy/{path:*}" keeps three segments, so "/api/v1/proxy" passes with an empty tail.
    if (tail ? ps.size() < segments.size() : ps.size() != segments.size()) return false;
    for (size_t n = 0; n < segments.size(); ++n) {
      if (!segments[n].param && segments[n].text != ps[n]) return false;
    }
    if (!params) return true;
    PathParams got;
    for (size_t n = 0; n < segments.size(); ++n) {
      if (segments[n].param) got[segments[n].text] = std::string(ps[n]);
    }
    if (tail) {
      std::string rest;
      for (size_t k = segments.size(); k < ps.size(); ++k) rest += (k > segments.size() ? "/" : "") + std::string(ps[k]);
      got[*tail] = rest;
    }
    *params = std::move(got);
    return true;
  }
};

}  // namespace

bool MatchTemplate(std::string_view tmpl, std::string_view path, PathParams* params) {
  return Template(tmpl).Match(Segments(path), params);
}

WebService::WebService(std::string root_path, std::string doc)
    : root_(root_path.empty() ? "/" : std::move(root_path)), doc_(std::move(doc)) {}

// Stores the route under its full path: "/v1/{name}" added to "/api" is kept as "/api/v1/{name}",
// so matching never adds the root again.
WebService& WebService::Add(Route route) {
  route.path = Join(root_, route.path);
  routes_.push_back(std::move(route));
  return *this;
}

WebService& WebService::AddParam(Param p) {
  params_.push_back(std::move(p));
  return *this;
}

// The services with the segments of their roots: every route of a service
// starts with its root's, so a service whose root (without parameters) is
// not the path's beginning holds no route that matches.
struct Container::Table {
  struct Service {
    WebServicePtr ws;
    std::vector<std::string> root;
    bool literal = true;
    // The templates of ws's routes when the table was made, in their order;
    // a route added to the service since is split when it is tried.
    std::vector<Template> templates;

    // Compares whole segments, so root "/api" does not let "/ap" through. True only means the
    // routes are worth trying; Template::Match still decides.
    bool MayMatch(const std::vector<std::string_view>& path) const {
      if (!literal) return true;
      if (root.size() > path.size()) return false;
      for (size_t i = 0; i < root.size(); ++i) {
        if (root[i] != path[i]) return false;
      }
      return true;
    }
  };
  std::vector<Service> services;
  webservice::ServiceErrorHandler on_error;
};

// Builds the table completely before table_ points to it. Requests holding the old table finish on
// it, and it is freed with its last reference. A method that changes services_ or on_error_ must
// call this, or requests keep seeing the earlier state.
void Container::Publish() {
  auto t = std::make_shared<Table>();
  for (const auto& ws : services_) {
    Table::Service s{ws, {}, true, {}};
    for (std::string_view seg : Segments(ws->RootPath())) {
      s.literal = s.literal && !seg.starts_with('{');
      s.root.emplace_back(seg);
    }
    s.templates.reserve(ws->Routes().size());
    // Same index as in Routes(): DispatchFrom pairs templates[i] with routes[i].
    for (const Route& route : ws->Routes()) s.templates.emplace_back(route.path);
    t->services.push_back(std::move(s));
  }
  t->on_error = on_error_;
  table_ = std::move(t);
}

Container::Container() {
  base::MutexLock lock(mu_);
  on_error_ = [](int code, const std::string& message, http::ServerRequest&, http::ResponseWriter& w) {
    (void)w.Send(http::PlainError(code, std::to_string(code) + ": " + message));
  };
  Publish();
}

// Roots are compared as text, so "/api" and "/api/" count as different.
void Container::Add(WebServicePtr ws) {
  base::MutexLock lock(mu_);
  for (const auto& s : services_) {
    if (s->RootPath() == ws->RootPath()) {
      base::LogError("WebService with duplicate root path detected:['{}']", ws->RootPath());
      std::exit(1);
    }
  }
  services_.push_back(std::move(ws));
  Publish();
}

bool Container::Replace(WebServicePtr ws) {
  base::MutexLock lock(mu_);
  for (auto& s : services_) {
    if (s->RootPath() == ws->RootPath()) {
      // Assigned in the same slot, because the order of services_ is the order in which routes are
      // tried.
      s = std::move(ws);
      Publish();
      return true;
    }
  }
  return false;
}

bool Container::Remove(const std::string& root_path) {
  base::MutexLock lock(mu_);
  auto it = std::find_if(services_.begin(), services_.end(),
                         [&](const WebServicePtr& s) { return s->RootPath() == root_path; });
  if (it == services_.end()) return false;
  services_.erase(it);
  Publish();
  return true;
}

void Container::ServiceErrorHandler(webservice::ServiceErrorHandler h) {
  base::MutexLock lock(mu_);
  on_error_ = std::move(h);
  Publish();
}

std::vector<WebServicePtr> Container::RegisteredWebServices() const {
  base::MutexLock lock(mu_);
  return services_;
}

// Holds the lock only to copy the pointer. Handlers run after it is released, so they may change
// the container themselves.
std::shared_ptr<const Container::Table> Container::Current() const {
  base::MutexLock lock(mu_);
  return table_;
}

void Container::Dispatch(http::ServerRequest& r, http::ResponseWriter& w) const {
  std::shared_ptr<const Table> table = Current();
  DispatchFrom(*table, r, w);
}

// A claim only decides whether the container answers at all. Routing then covers all services of
// the table, so the route may belong to another service than the claimed one, and an error answer
// still returns true.
bool Container::DispatchIfClaimed(const ClaimFn& claims, http::ServerRequest& r, http::ResponseWriter& w) const {
  std::shared_ptr<const Table> table = Current();
  for (const auto& service : table->services) {
    if (claims(service.ws->RootPath(), r)) {
      DispatchFrom(*table, r, w);
      return true;
    }
  }
  return false;
}

void Container::DispatchFrom(const Table& t, http::ServerRequest& r, http::ResponseWriter& w) const {
  const Table* table = &t;
  const webservice::ServiceErrorHandler& on_error = table->on_error;
  std::string method(r.msg.method_string());
  // These flags add up over all routes tried and never go back. If one route fails on the body
  // type and another only on Accept, type_ok is set and the answer is 406.
  bool path_matched = false, method_matched = false, type_ok = false;
  std::string_view content_type, accept;
  if (auto it = r.msg.find(http::bh::field::content_type); it != r.msg.end()) content_type = MediaType(std::string_view(it->value().data(), it->value().size()));
  if (auto it = r.msg.find(http::bh::field::accept); it != r.msg.end()) accept = std::string_view(it->value().data(), it->value().size());
  const std::vector<std::string_view> segments = Segments(r.path);
  for (const auto& service : table->services) {
    if (!service.MayMatch(segments)) continue;
    const std::vector<Route>& routes = service.ws->Routes();
    for (size_t i = 0; i < routes.size(); ++i) {
      const Route& route = routes[i];
      PathParams params;
      const bool match = i < service.templates.size() ? service.templates[i].Match(segments, &params)
                                                      : Template(route.path).Match(segments, &params);
      if (!match) continue;
      path_matched = true;
      if (route.method != method) continue;
      method_matched = true;
      bool consumes = route.consumes.empty() || content_type.empty() || r.msg.body().empty() ||
                      std::find(route.consumes.begin(), route.consumes.end(), content_type) != route.consumes.end() ||
                      std::find(route.consumes.begin(), route.consumes.end(), "*/*") != route.consumes.end();
      if (!consumes) continue;
      type_ok = true;
      if (!Accepts(accept, route.produces)) continue;
      return route.handler(r, w, params);
    }
  }
  // Asked from the earliest stage to the last, since a later flag is set only after the earlier
  // ones.
  if (!path_matched) return on_error(404, "the server could not find the requested resource", r, w);
  if (!method_matched) return on_error(405, "the server does not allow this method on the requested resource", r, w);
  if (!type_ok) return on_error(415, "415: Unsupported Media Type", r, w);
  on_error(406, "406: Not Acceptable", r, w);
}

}  // namespace unicorv::server::server::webservice
