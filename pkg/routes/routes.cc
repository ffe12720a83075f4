#include "pkg/routes/routes.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"

namespace unicorv::pkg::routes {
namespace {

namespace bh = boost::beast::http;

void Answer(base::http::ResponseWriter& w, int status, std::string body, std::string type = "text/plain; charset=utf-8") {
  base::http::Response res{static_cast<bh::status>(status), 11};
  res.set(bh::field::content_type, type);
  res.body() = std::move(body);
  (void)w.Send(std::move(res));
}

bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsAdmin(const std::shared_ptr<server::endpoints::request::RequestContextMapper>& mapper,
             const base::http::ServerRequest& req) {
  if (!mapper) return false;
  auto ctx = mapper->Get(req);
  if (!ctx || !ctx->User()) return false;
  const auto& groups = ctx->User()->GetGroups();
  return std::find(groups.begin(), groups.end(), "system:masters") != groups.end();
}

}  // namespace

base::http::Handler LogsHandler(std::string directory,
                                std::shared_ptr<server::endpoints::request::RequestContextMapper> mapper) {
  return [directory = std::move(directory), mapper](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    if (!IsAdmin(mapper, req)) return Answer(w, 403, "forbidden: the log files are for cluster administrators\n");
    if (req.msg.method() != bh::verb::get && req.msg.method() != bh::verb::head) {
      return Answer(w, 405, "method not allowed\n");
    }
    std::string_view rest = req.path;
    rest.remove_prefix(std::min<size_t>(rest.size(), 5));  // "/logs"
    if (HasDotDot(rest)) return Answer(w, 400, "invalid URL path");
    std::string root = RealPath(directory);
    if (root.empty()) return Answer(w, 404, "404 page not found\n");
    std::string target = base::strings::CleanPath(directory + "/" + std::string(rest));
    std::string real = RealPath(target);
    // Symbolic links are followed only while they stay inside the directory.
    if (real.empty() || (real != root && real.rfind(root + "/", 0) != 0)) {
      return Answer(w, 404, "404 page not found\n");
    }
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) return Answer(w, 404, "404 page not found\n");
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> names;
      if (DIR* d = ::opendir(real.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == "..") continue;
          if (e->d_type == DT_DIR) n += "/";
          names.push_back(n);
        }
        ::closedir(d);
      }
      std::sort(names.begin(), names.end());
      std::string body = "<pre>\n";
      for (const auto& n : names) {
        body += "<a href=\"" + Escape(base::strings::PathEscape(n)) + "\">" + Escape(n) + "</a>\n";
      }
      body += "</pre>\n";
      return Answer(w, 200, std::move(body), "text/html; charset=utf-8");
    }
    auto data = base::ReadFile(real);
    if (!data.ok()) return Answer(w, 404, "404 page not found\n");
    Answer(w, 200, std::move(*data), "text/plain; charset=utf-8");
  };
}

void InstallLogs(server::server::GenericAPIServer& s, const std::string& directory) {
  auto h = LogsHandler(directory, s.RequestContextMapper());
  s.Handler().NonRESTMux().Handle("/logs", h);
  s.Handler().NonRESTMux().HandlePrefix("/logs/", h);
}

void InstallUIRedirect(server::server::GenericAPIServer& s) {
  base::http::Handler h = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{bh::status::temporary_redirect, 11};
    res.set(bh::field::location, kDashboardPath);
    (void)w.Send(std::move(res));
  };
  s.Handler().NonRESTMux().Handle("/ui", h);
  s.Handler().NonRESTMux().HandlePrefix("/ui/", h);
}

}  // namespace unicorv::pkg::routes
