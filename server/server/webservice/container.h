// The REST container: web services, each a group of routes under one root
// path, in the order they were added. A route is a method and a path
// template ("/api/v1/namespaces/{namespace}/pods/{name}", a last
// "{path:*}" takes the rest of the path); the container picks the route of a
// request and hands route-selection failures (no route, method not allowed,
// unsupported content type, unacceptable media type) to its error handler.
//
// Thread safety: web services may be added while requests are served; a
// request sees the list of one moment. A WebService is filled by one thread
// before it is added and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/mutex.h"

namespace unicorv::machinery::reflect {
struct TypeInfo;
}

namespace unicorv::server::server::webservice {

using PathParams = std::map<std::string, std::string, std::less<>>;
using RouteHandler = std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&, const PathParams&)>;

// Documentation of a route parameter, as the OpenAPI document shows it.
struct Param {
  enum class Kind { kPath, kQuery, kBody, kHeader, kForm };
  std::string name;
  std::string description;
  std::string data_type;  // "string", "integer", "boolean" ...
  std::string data_format;
  Kind kind = Kind::kQuery;
  bool required = false;
  bool allow_multiple = false;
  std::string default_value;
};

// The type a body or an answer holds; a type of optional kind is a
// reference to its element type.
using Model = const machinery::reflect::TypeInfo*;

struct ResponseDoc {
  int code = 200;
  std::string message;
  Model model = nullptr;
};

struct Route {
  std::string method;  // "GET", "POST" ...
  std::string path;    // template, absolute
  RouteHandler handler;
  std::string operation;  // documentation: operation name
  std::string doc;
  std::vector<std::string> consumes;  // media types of a body; empty: any
  std::vector<std::string> produces;  // media types of the answer; empty: any
  // Documentation for the OpenAPI document: parameters in registration
  // order, the body read and the answer written (null: none), status
  // answers, and vendor extensions ("x-corvane-action" ...) as JSON texts.
  std::vector<Param> params;
  // Media types the document lists where the route itself takes any (a
  // route's own lists also decide which requests it serves).
  std::vector<std::string> documented_consumes, documented_produces;
  Model reads = nullptr;
  Model writes = nullptr;
  std::vector<ResponseDoc> returns;
  std::map<std::string, std::string> metadata;
};

class WebService {
 public:
  // "" means "/".
  explicit WebService(std::string root_path, std::string doc = "");
  const std::string& RootPath() const { return root_; }
  const std::string& Doc() const { return doc_; }
  // `route.path` is relative to the root ("" or "/" is the root itself).
  WebService& Add(Route route);
  const std::vector<Route>& Routes() const { return routes_; }
  // Documentation of the root path's parameters.
  WebService& AddParam(Param p);
  const std::vector<Param>& Params() const { return params_; }

 private:
  std::string root_, doc_;
  std::vector<Route> routes_;
  std::vector<Param> params_;
};
using WebServicePtr = std::shared_ptr<const WebService>;

// A route-selection failure: 404, 405, 415 or 406 with its message.
using ServiceErrorHandler =
    std::function<void(int code, const std::string& message, base::http::ServerRequest&, base::http::ResponseWriter&)>;

class Container {
 public:
  // Default error answers: text/plain "<code>: <message>".
  Container();

  // A root path the container already holds is logged and ends the process
  // (exit status 1).
  void Add(WebServicePtr ws);
  // Swaps the service holding `ws`'s root for `ws` in its place; false (and
  // nothing added) when no service has that root. Requests in flight keep
  // the service they picked.
  bool Replace(WebServicePtr ws);
  // Drops the service with that root; false when there is none.
  bool Remove(const std::string& root_path);
  void ServiceErrorHandler(webservice::ServiceErrorHandler h);

  // The services in the order they were added.
  std::vector<WebServicePtr> RegisteredWebServices() const;

  // Selects the route of the request among every service and runs it.
  void Dispatch(base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

  // Whether a service's root claims the request (it may note the claim).
  using ClaimFn = std::function<bool(const std::string& root, const base::http::ServerRequest& r)>;
  // Dispatch when the root of a service, tried in the order they were
  // added, is claimed; false, with nothing run, when none is. The services
  // tried and those dispatched among are the same, taken once.
  bool DispatchIfClaimed(const ClaimFn& claims, base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

 private:
  // What Dispatch reads, made anew on every change: a request takes one
  // reference to it instead of copying every service and the handler.
  struct Table;
  void Publish() REQUIRES(mu_);
  std::shared_ptr<const Table> Current() const;
  void DispatchFrom(const Table& table, base::http::ServerRequest& r, base::http::ResponseWriter& w) const;

  mutable base::Mutex mu_;
  std::vector<WebServicePtr> services_ GUARDED_BY(mu_);
  webservice::ServiceErrorHandler on_error_ GUARDED_BY(mu_);
  std::shared_ptr<const Table> table_ GUARDED_BY(mu_);
};

// Whether `path` matches the template, with its parameters.
bool MatchTemplate(std::string_view tmpl, std::string_view path, PathParams* params);

}  // namespace unicorv::server::server::webservice
