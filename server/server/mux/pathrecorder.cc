/*
 * Routes a request path to an exact handler, else to the deepest matching prefix, else to the
 * not-found handler. Registrations change the maps under mu_, and Rebuild then copies them into a
 * fresh table that is swapped in under table_mu_. Requests read that table and do not touch mu_.
 * Where both locks are held, mu_ is taken first.
 */
#include "server/server/mux/pathrecorder.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/http/http.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::server::mux {
namespace {

using base::strings::Quote;

void NotFound(base::http::ServerRequest&, base::http::ResponseWriter& w) {
  (void)w.Send(base::http::PlainError(404, "404 page not found"));
}

// Highest priority first: more slashes, then longer, then greater.
bool HigherPriority(const std::string& a, const std::string& b) {
  // "/x/c/d/" has four slashes and goes before "/x/aa/" with three, which goes before the shorter
  // "/x/c/", which goes before "/x/b/". Distinct strings never tie, so the order does not depend
  // on registration order.
  auto sa = std::count(a.begin(), a.end(), '/'), sb = std::count(b.begin(), b.end(), '/');
  if (sa != sb) return sa > sb;
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

PathRecorderMux::PathRecorderMux(std::string name) : name_(std::move(name)) {
  base::MutexLock lock(mu_);
  // Publishes a first table, because Find dereferences table_ without a null check.
  Rebuild();
}

// Reports a repeated path but does not refuse it. Exact paths and prefixes share path_stacks_, so
// registering "/a/b/" as a prefix and then as an exact path is reported as well, although both
// stay in force. The newest stack replaces the old one, so a third registration names the second.
void PathRecorderMux::Record(const std::string& path) {
  if (auto it = path_stacks_.find(path); it != path_stacks_.end()) {
    machinery::util::runtime::HandleError(
        base::InvalidArgument(fmt::format("registered {} from {}", Quote(path), it->second.String())));
  }
  // Put into words only for a second registration: every start registers
  // hundreds of paths.
  path_stacks_.insert_or_assign(path, machinery::util::runtime::SavedStack::Take());
}

void PathRecorderMux::Handle(const std::string& path, base::http::Handler h) {
  base::MutexLock lock(mu_);
  Record(path);
  // Appended even for a repeated path, which is why ListedPaths can show it twice.
  exposed_paths_.push_back(path);
  path_to_handler_[path] = std::make_shared<const base::http::Handler>(std::move(h));
  Rebuild();
}

void PathRecorderMux::UnlistedHandle(const std::string& path, base::http::Handler h) {
  base::MutexLock lock(mu_);
  Record(path);
  path_to_handler_[path] = std::make_shared<const base::http::Handler>(std::move(h));
  Rebuild();
}

void PathRecorderMux::HandlePrefix(const std::string& prefix, base::http::Handler h) {
  if (prefix.empty() || prefix.back() != '/') base::LogFatal("{} must end in a trailing slash", Quote(prefix));
  base::MutexLock lock(mu_);
  Record(prefix);
  exposed_paths_.push_back(prefix);
  prefix_to_handler_[prefix] = std::make_shared<const base::http::Handler>(std::move(h));
  Rebuild();
}

void PathRecorderMux::UnlistedHandlePrefix(const std::string& prefix, base::http::Handler h) {
  if (prefix.empty() || prefix.back() != '/') base::LogFatal("{} must end in a trailing slash", Quote(prefix));
  base::MutexLock lock(mu_);
  Record(prefix);
  prefix_to_handler_[prefix] = std::make_shared<const base::http::Handler>(std::move(h));
  Rebuild();
}

void PathRecorderMux::NotFoundHandler(base::http::Handler h) {
  base::MutexLock lock(mu_);
  // A null handler is stored as null, and Rebuild then puts the standard 404 in its place.
  not_found_ = h ? std::make_shared<const base::http::Handler>(std::move(h)) : nullptr;
  Rebuild();
}

void PathRecorderMux::Unregister(const std::string& path) {
  base::MutexLock lock(mu_);
  path_to_handler_.erase(path);
  prefix_to_handler_.erase(path);
  // Forgetting the stack lets the path be registered again without a report.
  path_stacks_.erase(path);
  // Erases the first listing found; a path registered twice stays listed once although its handler
  // is gone.
  if (auto it = std::find(exposed_paths_.begin(), exposed_paths_.end(), path); it != exposed_paths_.end()) {
    exposed_paths_.erase(it);
  }
  Rebuild();
}

std::vector<std::string> PathRecorderMux::ListedPaths() const {
  std::vector<std::string> out;
  {
    base::MutexLock lock(mu_);
    out = exposed_paths_;
  }
  // Sorts the copy after the lock is released, so registrations do not wait for it.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the whole table before taking the writer lock, so requests are held up just for the swap.
// Each change to the maps has to end with this call, or serving keeps the old routes.
void PathRecorderMux::Rebuild() {
  auto t = std::make_shared<Table>();
  t->name = name_;
  t->not_found = not_found_ ? not_found_ : std::make_shared<const base::http::Handler>(NotFound);
  t->exact.insert(path_to_handler_.begin(), path_to_handler_.end());
  t->prefixes.assign(prefix_to_handler_.begin(), prefix_to_handler_.end());
  std::sort(t->prefixes.begin(), t->prefixes.end(),
            [](const auto& a, const auto& b) { return HigherPriority(a.first, b.first); });
  base::WriterLock l(table_mu_);
  table_ = std::move(t);
}

std::vector<std::string> PathRecorderMux::PrefixOrderForTest() const {
  std::vector<std::string> out;
  base::ReaderLock l(table_mu_);
  for (const auto& p : table_->prefixes) out.push_back(p.first);
  return out;
}

// The pointer returned by Find lives until the call ends, so a handler that is replaced or
// unregistered meanwhile stays alive. No mux lock is held here, so the handler may itself register
// or remove paths.
void PathRecorderMux::ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const {
  (*Find(r.path))(r, w);
}

PathRecorderMux::HandlerPtr PathRecorderMux::Find(const std::string& path) const {
  base::ReaderLock l(table_mu_);
  const Table& t = *table_;
  if (auto it = t.exact.find(path); it != t.exact.end()) {
    UNICORV_V(5)("{}: {} satisfied by exact match", t.name, Quote(path));
    return it->second;
  }
  // The first match is the deepest: prefixes end in "/", so of two that match one path the longer
  // has more slashes and is sorted earlier. "/a/b" does not start with "/a/b/" and falls to "/a/".
  for (const auto& [prefix, h] : t.prefixes) {
    if (path.starts_with(prefix)) {
      UNICORV_V(5)("{}: {} satisfied by prefix {}", t.name, Quote(path), prefix);
      return h;
    }
  }
  UNICORV_V(5)("{}: {} satisfied by NotFoundHandler", t.name, Quote(path));
  return t.not_found;
}

base::http::Handler PathRecorderMux::AsHandler() const {
  // The table is looked up at call time, so paths registered after this handler was made are
  // served too.
  return [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { ServeHTTP(r, w); };
}

}  // namespace unicorv::server::server::mux
