#include "pkg/corvlet/server/log_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "base/unique_fd.h"
#include "machinery/runtime/object.h"
#include "pkg/api/register.h"
#include "pkg/api/validation/pod.h"

namespace unicorv::pkg::corvlet::server {
namespace {

namespace http = ::unicorv::base::http;
namespace framer = ::unicorv::machinery::util::framer;

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

void Plain(http::ResponseWriter& w, int status, std::string_view text) { (void)w.Send(http::PlainError(status, text)); }

void JsonMessage(http::ResponseWriter& w, int status, std::string_view body) {
  http::Response r{static_cast<http::bh::status>(status), 11};
  r.set(http::bh::field::content_type, "application/json");
  r.body() = std::string(body);
  (void)w.Send(std::move(r));
}

// The answer's body, flushed on every write; the stream starts with the
// first write (of any size), so errors before it still get their status.
// A request that ended fails the next write, which ends the log reading.
class FlushWriter final : public framer::Writer {
 public:
  FlushWriter(http::ServerRequest& r, http::ResponseWriter& w) : r_(r), w_(w) {}
  framer::IoResult Write(std::string_view data) override {
    if (r_.gone.stop_requested()) return {0, base::Unavailable("the client went away")};
    if (!w_.Started()) {
      http::bh::fields h;
      h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
      if (auto st = w_.StartStream(200, std::move(h)); !st.ok()) return {0, st};
    }
    if (data.empty()) return {0, base::OkStatus()};
    if (auto st = w_.WriteChunk(data); !st.ok()) return {0, st};
    return {data.size(), base::OkStatus()};
  }

 private:
  http::ServerRequest& r_;
  http::ResponseWriter& w_;
};

inline constexpr base::ErrorKind kErrMaximumWrite{base::Code::kResourceExhausted, "maximum write"};

// At most `budget` bytes pass; then "maximum write", once the budget is 0.
class LimitWriter final : public framer::Writer {
 public:
  LimitWriter(framer::Writer& next, int64_t budget) : next_(next), left_(budget) {}
  framer::IoResult Write(std::string_view data) override {
    if (left_ <= 0) return {0, base::Status(kErrMaximumWrite)};
    bool cut = static_cast<int64_t>(data.size()) > left_;
    if (cut) data = data.substr(0, static_cast<size_t>(left_));
    auto r = next_.Write(data);
    left_ -= static_cast<int64_t>(r.n);
    if (r.status.ok() && left_ <= 0 && cut) r.status = base::Status(kErrMaximumWrite);
    return r;
  }

 private:
  framer::Writer& next_;
  int64_t left_;
};

bool IsMaximumWrite(const base::Status& st) { return !st.ok() && st.message() == kErrMaximumWrite.message(); }

}  // namespace

void ServeContainerLogs(HostInterface& host, http::ServerRequest& r, http::ResponseWriter& w, const std::string& ns,
                        const std::string& pod_name, const std::string& container) {
  if (pod_name.empty()) return JsonMessage(w, 400, R"({"message": "Missing podID."})");
  if (container.empty()) return JsonMessage(w, 400, R"({"message": "Missing container name."})");
  if (ns.empty()) return JsonMessage(w, 400, R"({"message": "Missing podNamespace."})");

  base::strings::QueryValues q;
  if (!base::strings::ParseQuery(r.raw_query, q).ok()) {
    return JsonMessage(w, 400, R"({"message": "Unable to decode query."})");
  }
  if (auto tail = q.find("tail"); tail != q.end() && !tail->second.empty() && !tail->second.front().empty()) {
    if (tail->second.front() == "all") {
      q.erase("tailLines");
    } else {
      q["tailLines"] = {tail->second.front()};
    }
  }
  auto obj = machinery::runtime::MakeObject(v1::PodLogOptions{});
  if (!api::ParameterCodec().DecodeParameters(q, machinery::runtime::GroupVersion("", "v1"), obj.get()).ok()) {
    return JsonMessage(w, 400, R"({"message": "Unable to decode query."})");
  }
  v1::PodLogOptions opts = *obj->As<v1::PodLogOptions>();
  opts.TypeMeta = {};
  if (!api::validation::ValidatePodLogOptions(opts).empty()) {
    return JsonMessage(w, 422, R"({"message": "Invalid request."})");
  }
  auto pod = host.GetPodByName(ns, pod_name);
  if (!pod) return Plain(w, 404, fmt::format("pod {} does not exist", Quote(pod_name)));
  auto has = [&](const std::vector<v1::Container>& cs) {
    return std::any_of(cs.begin(), cs.end(), [&](const v1::Container& c) { return c.Name == container; });
  };
  if (!has(pod->Spec.Containers) && !has(pod->Spec.InitContainers)) {
    return Plain(w, 404, fmt::format("container {} not found in pod {}", Quote(container), Quote(pod_name)));
  }
  FlushWriter flush(r, w);
  std::optional<LimitWriter> limit;
  framer::Writer* out = &flush;
  if (opts.LimitBytes) out = &limit.emplace(flush, *opts.LimitBytes);
  base::Status st = host.GetCorvletContainerLogs(pod->ObjectMeta.Name + "_" + pod->ObjectMeta.Namespace, container,
                                                 opts, *out, *out);
  if (st.ok() || IsMaximumWrite(st)) {
    if (!w.Started()) (void)flush.Write({});
    return;
  }
  if (!w.Started()) return Plain(w, 400, st.message());
  UNICORV_V(2)("Container logs of {}/{}/{} ended: {}", ns, pod_name, container, st.message());
}

namespace {

// Opens `rel` beneath the directory `root_fd`: no "..", no absolute link
// and no symbolic link may take the walk outside it.
base::Result<base::UniqueFd> OpenBeneath(int root_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return base::NotFound("404 page not found");
    if (e == EXDEV || e == ELOOP) return base::PermissionDenied("403 Forbidden");
    return base::Internal(std::string("open: ") + std::strerror(e));
  }
  return base::UniqueFd(static_cast<int>(fd));
}

std::string HtmlEscape(std::string_view s) {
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

void ServeDirectory(http::ResponseWriter& w, base::UniqueFd fd) {
  int dup_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = dup_fd < 0 ? nullptr : ::fdopendir(dup_fd);
  if (!d) {
    if (dup_fd >= 0) ::close(dup_fd);
    return Plain(w, 500, std::strerror(errno));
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
  for (const auto& n : names) {
    body += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(base::strings::PathEscape(n)), HtmlEscape(n));
  }
  body += "</pre>\n";
  http::Response r{http::bh::status::ok, 11};
  r.set(http::bh::field::content_type, "text/html; charset=utf-8");
  r.body() = std::move(body);
  (void)w.Send(std::move(r));
}

void ServeFile(http::ServerRequest& req, http::ResponseWriter& w, base::UniqueFd fd) {
  http::bh::fields h;
  h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
  if (auto st = w.StartStream(200, std::move(h)); !st.ok()) return;
  char buf[64 * 1024];
  for (;;) {
    if (req.gone.stop_requested()) return;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!w.WriteChunk(std::string_view(buf, static_cast<size_t>(n))).ok()) return;
  }
}

}  // namespace

http::Handler LogFileServer(std::string root, std::string prefix) {
  return [root = std::move(root), prefix = std::move(prefix)](http::ServerRequest& r, http::ResponseWriter& w) {
    if (!r.path.starts_with(prefix)) return Plain(w, 404, "404 page not found");
    std::string rest = r.path.substr(prefix.size());
    for (auto part : base::strings::Split(rest, '/')) {
      if (part == "..") return Plain(w, 400, "invalid URL path");
    }
    std::string rel = base::strings::CleanPath("/" + rest).substr(1);
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return Plain(w, 404, "404 page not found");
    auto fd = OpenBeneath(root_fd.get(), rel);
    if (!fd.ok()) {
      int code = fd.status().code() == base::Code::kNotFound ? 404
                 : fd.status().code() == base::Code::kPermissionDenied ? 403 : 500;
      return Plain(w, code, fd.status().message());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Plain(w, 500, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (!r.path.ends_with('/')) {
        http::Response red{http::bh::status::moved_permanently, 11};
        red.set(http::bh::field::location, base::strings::PathEscape(r.path.substr(r.path.rfind('/') + 1)) + "/");
        (void)w.Send(std::move(red));
        return;
      }
      return ServeDirectory(w, std::move(*fd));
    }
    if (!S_ISREG(st.st_mode)) return Plain(w, 403, "403 Forbidden");
    ServeFile(r, w, std::move(*fd));
  };
}

}  // namespace unicorv::pkg::corvlet::server
