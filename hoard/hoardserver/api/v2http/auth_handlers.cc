// "/v2/auth": users, roles and the authentication switch.
#include "base/log.h"
#include "base/strings/quote.h"
#include "hoard/hoardserver/api/capability.h"
#include "hoard/hoardserver/api/v2http/handlers.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

// {"user":..,"roles":[role,..]}, "roles" left out when empty.
std::string UserWithRolesJSON(const std::string& name, const std::vector<auth::Role>& roles) {
  // JSONString supplies the quotes and escapes the name. The roles are written as whole objects,
  // whereas EncodeUser, used for PUT answers, lists their names only.
  std::string out = "{\"user\":" + base::strings::JSONString(name);
  if (!roles.empty()) {
    out += ",\"roles\":[";
    for (size_t i = 0; i < roles.size(); ++i) {
      if (i > 0) out += ",";
      out += auth::EncodeRole(roles[i]);
    }
    out += "]";
  }
  return out + "}";
}

// Handlers share one pattern: Begin tests the request and, if it returns false, has already
// answered it, so the handler must return at once. After that exactly one of Reply and WriteError
// takes the response. The methods are const and keep nothing between requests, so one instance
// serves all the routes.
class AuthHandler {
 public:
  explicit AuthHandler(const Env& env) : env_(env) {}

  void BaseRoles(http::ServerRequest& r, http::ResponseWriter& w) const {
    http::Response res;
    if (!Begin(r, w, {"GET"}, false, res)) return;
    auto names = env_.sec->AllRoles();
    if (!names.ok()) return WriteError(w, std::move(res), &r, FromFailure(names.failure()));
    Form q;
    // The parsed form is not used. The query is parsed only so that a malformed one is answered
    // with an error.
    if (base::Status st = ParseQuery(r.raw_query, q); !st.ok()) return WriteError(w, std::move(res), &r, st);
    std::string body = "{\"roles\":[";
    bool first = true;
    for (const auto& name : *names) {
      auto role = env_.sec->GetRole(name);
      // One role that cannot be read fails the whole list, unlike in BaseUsers, where it is left
      // out.
      if (!role.ok()) return WriteError(w, std::move(res), &r, FromFailure(role.failure()));
      if (!first) body += ",";
      first = false;
      body += auth::EncodeRole(*role);
    }
    body += "]}";
    Reply(w, std::move(res), 200, body);
  }

  // Serves one role. The default branch of the switch is DELETE, because Begin lets only three
  // methods through; a method added to that list needs its own case or it would delete the role.
  void ForRole(http::ServerRequest& r, http::ResponseWriter& w, const std::string& name) const {
    http::Response res;
    if (!Begin(r, w, {"GET", "PUT", "DELETE"}, false, res)) return;
    switch (r.msg.method()) {
      case http::bh::verb::get: {
        auto role = env_.sec->GetRole(name);
        if (!role.ok()) return WriteError(w, std::move(res), &r, FromFailure(role.failure()));
        return Reply(w, std::move(res), 200, auth::EncodeRole(*role));
      }
      case http::bh::verb::put: {
        auto in = auth::DecodeRole(r.msg.body());
        if (!in.ok()) return WriteError(w, std::move(res), &r, HTTPError{"Invalid JSON in request body.", 400});
        // The name stands in both the URL and the body, and they must agree before the store is
        // touched.
        if (in->Name != name) {
          return WriteError(w, std::move(res), &r, HTTPError{"Role JSON name does not match the name in the URL", 400});
        }
        // With neither grant nor revoke, the body is a complete new role and the request a
        // creation. A role that exists already is the store's error, not an update.
        if (auth::IsEmpty(in->Grant) && auth::IsEmpty(in->Revoke)) {
          auto done = env_.sec->CreateRole(*in);
          if (!done.ok()) return WriteError(w, std::move(res), &r, FromFailure(done.failure()));
          return Reply(w, std::move(res), 201, auth::EncodeRole(*in));
        }
        // An update is stated as differences only, so a full permission set beside them is
        // refused.
        if (!auth::IsEmpty(in->Permissions)) {
          return WriteError(w, std::move(res), &r,
                            HTTPError{"Role JSON contains both permissions and grant/revoke", 400});
        }
        auto out = env_.sec->UpdateRole(*in);
        if (!out.ok()) return WriteError(w, std::move(res), &r, FromFailure(out.failure()));
        // Answers with the role as the store returned it, not with the grant and revoke lists
        // sent.
        return Reply(w, std::move(res), 200, auth::EncodeRole(*out));
      }
      default: {
        auto done = env_.sec->DeleteRole(name);
        if (!done.ok()) return WriteError(w, std::move(res), &r, FromFailure(done.failure()));
        return Reply(w, std::move(res), 200, "");
      }
    }
  }

  void BaseUsers(http::ServerRequest& r, http::ResponseWriter& w) const {
    http::Response res;
    if (!Begin(r, w, {"GET"}, false, res)) return;
    auto names = env_.sec->AllUsers();
    if (!names.ok()) return WriteError(w, std::move(res), &r, FromFailure(names.failure()));
    Form q;
    // As for the roles, the query is only checked for form.
    if (base::Status st = ParseQuery(r.raw_query, q); !st.ok()) return WriteError(w, std::move(res), &r, st);
    std::vector<std::string> users;
    // Two layers: the outcome was tested above, and the optional list inside it may still be
    // absent, which counts as no users.
    for (const auto& name : names->value_or(std::vector<std::string>{})) {
      auto user = env_.sec->GetUser(name);
      if (!user.ok()) return WriteError(w, std::move(res), &r, FromFailure(user.failure()));
      std::vector<auth::Role> roles;
      for (const auto& rn : user->Roles.value_or(std::vector<std::string>{})) {
        auto role = env_.sec->GetRole(rn);
        if (role.ok()) roles.push_back(std::move(*role));  // an unreadable role is left out
      }
      users.push_back(UserWithRolesJSON(user->Name, roles));
    }
    std::string body = "{\"users\":";
    // An empty list is written as null, not as [].
    if (users.empty()) {
      body += "null";
    } else {
      body += "[";
      for (size_t i = 0; i < users.size(); ++i) body += (i > 0 ? "," : "") + users[i];
      body += "]";
    }
    body += "}";
    Reply(w, std::move(res), 200, body);
  }

  // Serves one user. As in ForRole, the default branch is DELETE and relies on the method list
  // given to Begin.
  void ForUser(http::ServerRequest& r, http::ResponseWriter& w, const std::string& name) const {
    http::Response res;
    if (!Begin(r, w, {"GET", "PUT", "DELETE"}, false, res)) return;
    switch (r.msg.method()) {
      case http::bh::verb::get: {
        auto user = env_.sec->GetUser(name);
        if (!user.ok()) return WriteError(w, std::move(res), &r, FromFailure(user.failure()));
        Form q;
        if (base::Status st = ParseQuery(r.raw_query, q); !st.ok()) return WriteError(w, std::move(res), &r, st);
        std::vector<auth::Role> roles;
        for (const auto& rn : user->Roles.value_or(std::vector<std::string>{})) {
          auto role = env_.sec->GetRole(rn);
          // Asking for a single user is stricter than listing: a role that cannot be read fails
          // the request here.
          if (!role.ok()) return WriteError(w, std::move(res), &r, FromFailure(role.failure()));
          roles.push_back(std::move(*role));
        }
        return Reply(w, std::move(res), 200, UserWithRolesJSON(user->Name, roles));
      }
      case http::bh::verb::put: {
        auto in = auth::DecodeUser(r.msg.body());
        if (!in.ok()) return WriteError(w, std::move(res), &r, HTTPError{"Invalid JSON in request body.", 400});
        if (in->Name != name) {
          return WriteError(w, std::move(res), &r, HTTPError{"User JSON name does not match the name in the URL", 400});
        }
        // An absent list and an empty one mean the same, so "grant":[] does not turn a request
        // into an update.
        auto empty = [](const std::optional<std::vector<std::string>>& v) { return !v || v->empty(); };
        auth::User out;
        int status = 200;
        // The lists in the body choose the operation. Roles alone create a user, no lists at all
        // create one or change an existing one, for example its password, and grant or revoke
        // updates. Roles together with grant or revoke are refused.
        if (empty(in->Grant) && empty(in->Revoke)) {
          if (!empty(in->Roles)) {
            auto created = env_.sec->CreateUser(*in);
            if (!created.ok()) return WriteError(w, std::move(res), &r, FromFailure(created.failure()));
            out = std::move(*created);
            status = 201;
          } else {
            // The second half of the result says whether the user is new, which decides between
            // 201 and 200.
            auto cu = env_.sec->CreateOrUpdateUser(*in);
            if (!cu.ok()) return WriteError(w, std::move(res), &r, FromFailure(cu.failure()));
            out = std::move(cu->first);
            status = cu->second ? 201 : 200;
          }
        } else {
          if (!empty(in->Roles)) {
            return WriteError(w, std::move(res), &r, HTTPError{"User JSON contains both roles and grant/revoke", 400});
          }
          auto updated = env_.sec->UpdateUser(*in);
          if (!updated.ok()) return WriteError(w, std::move(res), &r, FromFailure(updated.failure()));
          out = std::move(*updated);
        }
        out.Password.clear();  // never part of an answer
        // The answer describes the stored user from whichever branch ran, so it can show roles
        // that the body never named.
        return Reply(w, std::move(res), status, auth::EncodeUser(out));
      }
      default: {
        auto done = env_.sec->DeleteUser(name);
        if (!done.ok()) return WriteError(w, std::move(res), &r, FromFailure(done.failure()));
        return Reply(w, std::move(res), 200, "");
      }
    }
  }

  // Passes true for write_root, so anyone may read the state while PUT and DELETE need root. While
  // authentication is off the root test passes for everyone, which is how the first PUT gets
  // through. Enabling twice or disabling twice is left to the store to refuse.
  void EnableDisable(http::ServerRequest& r, http::ResponseWriter& w) const {
    http::Response res;
    if (!Begin(r, w, {"GET", "PUT", "DELETE"}, true, res)) return;
    bool enabled = env_.sec->AuthEnabled();
    switch (r.msg.method()) {
      case http::bh::verb::get:
        return Reply(w, std::move(res), 200, std::string("{\"enabled\":") + (enabled ? "true" : "false") + "}");
      case http::bh::verb::put: {
        auto done = env_.sec->EnableAuth();
        if (!done.ok()) return WriteError(w, std::move(res), &r, FromFailure(done.failure()));
        return Reply(w, std::move(res), 200, "");
      }
      default: {
        auto done = env_.sec->DisableAuth();
        if (!done.ok()) return WriteError(w, std::move(res), &r, FromFailure(done.failure()));
        return Reply(w, std::move(res), 200, "");
      }
    }
  }

  // Splits "/v2/auth/roles[/name]" ("users" alike) after cleaning.
  void Route(http::ServerRequest& r, http::ResponseWriter& w, bool roles) const {
    // 8 is the length of "/v2/auth", so the remainder keeps its leading slash. The min keeps
    // substr in range for a shorter path.
    std::string sub = CleanPath(std::string_view(r.path).substr(std::min<size_t>(8, r.path.size())));
    std::vector<std::string> parts;
    for (size_t i = 0;;) {
      size_t j = sub.find('/', i);
      // The leading slash yields an empty first part: "/roles/r1" splits into "", "roles" and
      // "r1", hence the counts of 2 and 3 below. A trailing slash is gone after cleaning, so
      // "/roles/" has two parts and gives the list.
      parts.push_back(sub.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (parts.size() == 2) return roles ? BaseRoles(r, w) : BaseUsers(r, w);
    if (parts.size() == 3) return roles ? ForRole(r, w, parts[2]) : ForUser(r, w, parts[2]);
    // A name cannot contain a slash, since "/users/a/b" has four parts. This error is sent without
    // Begin, so it comes before any method or access test.
    WriteError(w, NewResponse(400), &r, HTTPError{"Invalid path", 400});
  }

 private:
  // Method test, access test, then the cluster ID and JSON content type.
  bool Begin(http::ServerRequest& r, http::ResponseWriter& w, std::initializer_list<std::string_view> methods,
             bool write_root, http::Response& res) const {
    // The method is tested before the credentials, so an unsupported method gets 405 even from a
    // caller who would be refused.
    if (!AllowMethod(r, w, methods)) return false;
    Access a = env_.access();
    // write_root selects the looser test, in which reads are open to all.
    if (!(write_root ? HasWriteRootAccess(a, r) : HasRootAccess(a, r))) {
      WriteNoAuth(w, r);
      return false;
    }
    // res is filled only once both tests have passed. Status 200 is provisional, as Reply sets the
    // final one.
    res = NewResponse(200);
    SetClusterID(res, env_.server->ClusterID());
    res.set(http::bh::field::content_type, "application/json");
    return true;
  }

  // An empty text means an answer without a body. Other JSON is escaped for HTML and ends in a
  // newline, which clients and the tests see as part of the body.
  static void Reply(http::ResponseWriter& w, http::Response res, int status, const std::string& json) {
    res.result(status);
    if (!json.empty()) res.body() = EscapeHTML(json) + "\n";
    Finish(w, std::move(res));
  }

  // A copy, so the handler does not depend on the lifetime of the caller's Env.
  Env env_;
};

}  // namespace

// Registers the routes. Each lambda holds a share of the handler, which therefore lives as long as
// the routes do.
void HandleAuth(http::Mux& mux, const Env& env) {
  auto h = std::make_shared<AuthHandler>(env);
  // Puts the capability test in front of a handler. While the cluster lacks the auth capability, a
  // request is answered there and reaches neither the method nor the access test.
  auto gate = [s = env.server](http::Handler f) {
    return CapabilityHandler(s, std::string(kAuthCapability), std::move(f));
  };
  // The list path is registered with and without the slash. The form with the slash also takes the
  // paths below it, which Route splits.
  mux.Handle("/v2/auth/roles", gate([h](http::ServerRequest& r, http::ResponseWriter& w) { h->BaseRoles(r, w); }));
  mux.Handle("/v2/auth/roles/", gate([h](http::ServerRequest& r, http::ResponseWriter& w) { h->Route(r, w, true); }));
  mux.Handle("/v2/auth/users", gate([h](http::ServerRequest& r, http::ResponseWriter& w) { h->BaseUsers(r, w); }));
  mux.Handle("/v2/auth/users/", gate([h](http::ServerRequest& r, http::ResponseWriter& w) { h->Route(r, w, false); }));
  // No form with a slash here, since nothing lies below the switch.
  mux.Handle("/v2/auth/enable", gate([h](http::ServerRequest& r, http::ResponseWriter& w) { h->EnableDisable(r, w); }));
}

}  // namespace unicorv::hoard::hoardserver::api::v2http
