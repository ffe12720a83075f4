#include "pkg/util/logfiles/logfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings/text.h"
#include "base/strings/url.h"
#include "base/unique_fd.h"

namespace unicorv::pkg::util::logfiles {
namespace {

namespace http = ::unicorv::base::http;

void Answer(http::ResponseWriter& w, int status, std::string body, const char* type = "text/plain; charset=utf-8") {
  http::Response r{static_cast<http::bh::status>(status), 11};
  r.set(http::bh::field::content_type, type);
  r.body() = std::move(body);
  (void)w.Send(std::move(r));
}

void NotFound(http::ResponseWriter& w) { Answer(w, 404, "404 page not found\n"); }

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

void Listing(http::ResponseWriter& w, int fd) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup_fd < 0 ? nullptr : ::fdopendir(dup_fd);
  if (!d) {
    if (dup_fd >= 0) ::close(dup_fd);
    return Answer(w, 500, std::strerror(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) n += "/";
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + Escape(base::strings::PathEscape(n)) + "\">" + Escape(n) + "</a>\n";
  body += "</pre>\n";
  Answer(w, 200, std::move(body), "text/html; charset=utf-8");
}

void Stream(http::ServerRequest& r, http::ResponseWriter& w, int fd) {
  http::bh::fields h;
  h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
  if (!w.StartStream(200, std::move(h)).ok()) return;
  char buf[64 * 1024];
  for (;;) {
    if (r.gone.stop_requested()) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !w.WriteChunk(std::string_view(buf, static_cast<size_t>(n))).ok()) return;
  }
}

}  // namespace

void ServeBeneath(const std::string& root, std::string_view rel, http::ServerRequest& r, http::ResponseWriter& w) {
  for (auto part : base::strings::Split(rel, '/')) {
    if (part == "..") return Answer(w, 400, "invalid URL path");
  }
  std::string real_root = RealPath(root);
  if (real_root.empty()) return NotFound(w);
  std::string real = RealPath(base::strings::CleanPath(real_root + "/" + std::string(rel)));
  if (real.empty() || (real != real_root && !real.starts_with(real_root + "/"))) return NotFound(w);
  base::UniqueFd root_fd(::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return NotFound(w);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string inside = real == real_root ? "." : real.substr(real_root.size() + 1);
  long raw = ::syscall(SYS_openat2, root_fd.get(), inside.c_str(), &how, sizeof how);
  if (raw < 0) return NotFound(w);
  base::UniqueFd fd(static_cast<int>(raw));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NotFound(w);
  if (S_ISDIR(st.st_mode)) return Listing(w, fd.get());
  if (!S_ISREG(st.st_mode)) return NotFound(w);
  Stream(r, w, fd.get());
}

}  // namespace unicorv::pkg::util::logfiles
