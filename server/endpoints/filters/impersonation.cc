/*
 * Turns a request's impersonation headers into a list of elements, asks the authorizer about them
 * one by one in the real requester's name, then swaps the user in the request context.
 * BuildImpersonationRequests reads the headers, and Impersonating::Serve walks the list,
 * collecting name, groups and extras as it checks. A check may park the request; Serve then starts
 * over on a copy, sharing a vector of Later slots with the earlier pass. The context is updated
 * and the headers erased after the loop, since a parked copy has to rebuild the same list from
 * them.
 */
#include "server/endpoints/filters/impersonation.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "server/authentication/serviceaccount/util.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/filters/park.h"
#include "server/endpoints/handlers/responsewriters/errors.h"
#include "server/server/httplog/httplog.h"

namespace unicorv::server::endpoints::filters {
namespace {

namespace rw = handlers::responsewriters;
namespace sa = authentication::serviceaccount;
namespace user = authentication::user;
using authorization::authorizer::AttributesRecord;

// The part before the slash becomes the API group in the check of an extra value, so a change here
// changes what the authorizer is asked.
constexpr std::string_view kExtraAPIVersion = "authentication.cvz.internal/v1";

// No copy: the view points into the header field, so it must not be used once that field is
// erased.
std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }
// A header name for the field look-ups, which compare without case: no
// copy of its text each request.
boost::beast::string_view Name(std::string_view s) { return {s.data(), s.size()}; }

// A name equal to the bare prefix matches too, which gives an extra with an empty key.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::strings::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Has to cover the names BuildImpersonationRequests reads: Serve erases by this test, and a name
// left out here would go on to `next`.
bool IsImpersonationHeader(std::string_view name) {
  return base::strings::EqualFold(name, kImpersonateUserHeader) ||
         base::strings::EqualFold(name, kImpersonateGroupHeader) ||
         HasPrefixFold(name, kImpersonateUserExtraHeaderPrefix);
}

void BadRequest(base::http::ResponseWriter& w, std::string_view text) {
  base::http::Response res = base::http::PlainError(400, text);
  (void)w.Send(std::move(res));
}

}  // namespace

// User jane with no uid, groups dev and ops and extra scopes=a,b gives "{jane  [dev ops]
// map[scopes:[a b]]}"; the empty uid leaves two spaces.
std::string UserText(const user::Info& u) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : u.GetExtra()) extra.push_back(fmt::format("{}:[{}]", k, fmt::join(v, " ")));
  return fmt::format("{{{} {} [{}] map[{}]}}", u.GetName(), u.GetUID(), fmt::join(u.GetGroups(), " "),
                     fmt::join(extra, " "));
}

// The uid and resourceVersion places stay blank, hence the double spaces: a single group dev gives
// "[{Group  dev    }]".
std::string FormatRequests(const std::vector<ImpersonationRequest>& reqs) {
  std::string out = "[";
  for (size_t i = 0; i < reqs.size(); ++i) {
    const ImpersonationRequest& r = reqs[i];
    if (i) out += ' ';
    // kind namespace name uid apiVersion resourceVersion fieldPath
    out += "{" + r.Kind + " " + r.Namespace + " " + r.Name + "  " + r.APIVersion + "  " +
           r.FieldPath + "}";
  }
  return out + "]";
}

// The list holds the user first, then groups, then extras, however the headers were mixed. Serve
// uses an element's index as its Later slot, so the same headers must give the same order. An
// empty list means no impersonation was asked for.
base::Result<std::vector<ImpersonationRequest>> BuildImpersonationRequests(
    const base::http::Request& msg) {
  std::vector<ImpersonationRequest> out;
  bool has_user = false;
  auto user_it = msg.find(Name(kImpersonateUserHeader));
  // An empty user value counts as no user, so a group beside it ends in the error below.
  if (user_it != msg.end() && !user_it->value().empty()) {
    std::string name(View(user_it->value()));
    has_user = true;
    // A name that splits as a service account is checked under its namespace; any other is a plain
    // user.
    if (base::Result<sa::Split> s = sa::SplitUsername(name); s.ok()) {
      out.push_back({"ServiceAccount", s->ns, s->name, "", ""});
    } else {
      out.push_back({"User", "", std::move(name), "", ""});
    }
  }
  bool has_group_or_extra = false;
  auto [gb, ge] = msg.equal_range(Name(kImpersonateGroupHeader));
  for (auto it = gb; it != ge; ++it) {
    has_group_or_extra = true;
    out.push_back({"Group", "", std::string(View(it->value())), "", ""});
  }
  // Extras are known by prefix, not by one full name, so a look-up cannot find them and the fields
  // are walked.
  for (const auto& f : msg) {
    std::string_view name = View(f.name_string());
    if (!HasPrefixFold(name, kImpersonateUserExtraHeaderPrefix)) continue;
    has_group_or_extra = true;
    // Impersonate-Extra-Scopes gives the key "scopes"; lower-casing lets differently cased headers
    // add to one key.
    std::string key = base::strings::ToLower(name.substr(kImpersonateUserExtraHeaderPrefix.size()));
    out.push_back({"UserExtra", "", std::string(View(f.value())), std::string(kExtraAPIVersion), key});
  }
  if (has_group_or_extra && !has_user) {
    return base::InvalidArgument("requested " + FormatRequests(out) +
                                 " without impersonating a user");
  }
  return out;
}

namespace {

namespace authzr = authorization::authorizer;

// One instance serves all requests of the filter and is not changed after WithImpersonation fills
// it. It shares ownership of itself so that a parked request's closure keeps it alive until served
// again.
struct Impersonating : std::enable_shared_from_this<Impersonating> {
  base::http::Handler next;
  std::shared_ptr<request::RequestContextMapper> mapper;
  authzr::AuthorizerPtr authz;

  // A Later for each check once one of them waited (the pass asked
  // again), else null: each check answers from its own review.
  using Laters = std::vector<std::shared_ptr<authzr::Later>>;

  // Whether the requester may act as `a` names; false when the answer is
  // made later (a review the authorizer waits for, holding no thread).
  bool Asked(base::http::ServerRequest& req, base::http::ResponseWriter& w, const request::Context& ctx,
             const AttributesRecord& a, size_t check, size_t checks, std::shared_ptr<Laters>& laters,
             authzr::Decision& d) const {
    // Made on the first check that may wait and sized for the whole list; `laters` is a reference,
    // so Serve's later checks use the same vector.
    if (!laters && internal::MayWaitLater(req)) laters = std::make_shared<Laters>(checks);
    std::shared_ptr<authzr::Later> none;  // no Later where none may wait
    std::shared_ptr<authzr::Later>& later = laters ? (*laters)[check] : none;
    auto again = [this, &laters]() -> internal::ServeAgain {
      return [self = shared_from_this(), laters](base::http::ServerRequest& copy, base::http::ResponseWriter& out,
                                                 std::shared_ptr<authzr::Later>) { self->Serve(copy, out, laters); };
    };
    std::optional<authzr::Decision> asked =
        internal::AuthorizeOrPark(req, w, ctx, *authz, a, later, mapper, again);
    // No decision means the request was parked, or that a pass asked ahead was told it would wait;
    // the caller must return without writing an answer.
    if (!asked) return false;
    d = std::move(*asked);
    return true;
  }

  // `laters` is null on the first pass. A pass after a wait runs the whole list again: if check 1
  // of 3 waited, checks 0, 1 and 2 are asked, with slot 1 holding what was found.
  void Serve(base::http::ServerRequest& req, base::http::ResponseWriter& w, std::shared_ptr<Laters> laters) const {
    base::Result<std::vector<ImpersonationRequest>> wanted = BuildImpersonationRequests(req.msg);
    if (!wanted.ok()) {
      UNICORV_V(4)("{}", wanted.status().message());
      BadRequest(w, wanted.status().message());
      return;
    }
    if (wanted->empty()) {
      next(req, w);
      return;
    }
    std::optional<request::Context> ctx = mapper->Get(req);
    if (!ctx) {
      rw::InternalError(w, req, base::Internal("no context found for request"));
      return;
    }
    const user::InfoPtr& requester = ctx->User();
    if (requester == nullptr) {
      rw::InternalError(w, req, base::Internal("no user found for request"));
      return;
    }
    // With no authorizer the impersonation is refused, not let through unchecked.
    if (authz == nullptr) {
      AttributesRecord none;
      none.User = requester;
      none.Verb = "impersonate";
      none.ResourceRequest = true;
      rw::Forbidden(none, w, req, "no authorizer is configured");
      return;
    }
    // The same headers give the same checks on a pass asked again.
    if (laters && laters->size() != wanted->size()) laters = nullptr;
    // Groups named by the caller are taken as they stand; the defaults below are added when none
    // were named.
    bool groups_specified = req.msg.count(Name(kImpersonateGroupHeader)) > 0;

    std::string username;
    std::vector<std::string> groups;
    user::ExtraMap extra;
    for (size_t i = 0; i < wanted->size(); ++i) {
      const ImpersonationRequest& e = (*wanted)[i];
      AttributesRecord a;
      // The check is about the real requester, not the user being built up.
      a.User = requester;
      a.Verb = "impersonate";
      a.ResourceRequest = true;
      a.Namespace = e.Namespace;
      a.Name = e.Name;
      if (e.Kind == "ServiceAccount") {
        a.Resource = "serviceaccounts";
        username = sa::MakeUsername(e.Namespace, e.Name);
        if (!groups_specified) {
          groups = {std::string(sa::kAllServiceAccountsGroup),
                    std::string(sa::kServiceAccountGroupPrefix) + e.Namespace};
        }
      } else if (e.Kind == "User") {
        a.Resource = "users";
        username = e.Name;
      } else if (e.Kind == "Group") {
        a.Resource = "groups";
        groups.push_back(e.Name);
      } else {
        // "authentication.cvz.internal/v1" gives the group "authentication.cvz.internal"; the
        // extra's key is the subresource and its value the name.
        a.APIGroup = e.APIVersion.substr(0, e.APIVersion.find('/'));
        a.Resource = "userextras";
        a.Subresource = e.FieldPath;
        extra[e.FieldPath].push_back(e.Name);
      }
      authzr::Decision d;
      if (!Asked(req, w, *ctx, a, i, wanted->size(), laters, d)) return;
      // An error refuses even when `allowed` is set. The first refusal ends the loop, so later
      // elements are not asked about.
      if (!d.allowed || !d.error.ok()) {
        UNICORV_V(4)("Forbidden: {}, Reason: {}, Error: {}", base::strings::Quote(rw::RequestURI(req)),
                     d.reason, d.error.message());
        rw::Forbidden(a, w, req, d.reason);
        return;
      }
    }
    // User jane without groups gets kAllAuthenticated, and a service account gets it beside its
    // two own groups. The anonymous user is left without it.
    if (!groups_specified && username != user::kAnonymous) {
      bool has = std::any_of(groups.begin(), groups.end(), [](const std::string& g) {
        return g == user::kAllAuthenticated || g == user::kAllUnauthenticated;
      });
      if (!has) groups.emplace_back(user::kAllAuthenticated);
    }
    // The uid is left empty: the requester's is not carried over to the impersonated user.
    auto impersonated = user::MakeInfo(username, std::string(), std::move(groups), std::move(extra));
    ::unicorv::server::server::httplog::LogOf(w).Addf("{} is acting as {}", UserText(*requester), UserText(*impersonated));
    (void)mapper->Update(req, request::WithUser(*ctx, impersonated));
    // erase returns the following field, so the iterator moves on by itself in that branch.
    for (auto it = req.msg.begin(); it != req.msg.end();) {
      if (IsImpersonationHeader(View(it->name_string()))) {
        it = req.msg.erase(it);
      } else {
        ++it;
      }
    }
    next(req, w);
  }
};

}  // namespace

base::http::Handler WithImpersonation(base::http::Handler next,
                                      std::shared_ptr<request::RequestContextMapper> mapper,
                                      authorization::authorizer::AuthorizerPtr authz) {
  // shared_from_this in Asked needs an object owned by a shared_ptr, so it cannot live on the
  // stack or inside the closure.
  auto i = std::make_shared<Impersonating>();
  i->next = std::move(next);
  i->mapper = std::move(mapper);
  i->authz = std::move(authz);
  return [i = std::shared_ptr<const Impersonating>(std::move(i))](base::http::ServerRequest& req,
                                                                  base::http::ResponseWriter& w) {
    i->Serve(req, w, nullptr);
  };
}

}  // namespace unicorv::server::endpoints::filters
