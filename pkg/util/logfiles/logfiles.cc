#include "pkg/util/logfiles/logfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/http/ranges.h"
#include "base/http/redirect.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "base/unique_fd.h"

namespace unicorv::pkg::util::logfiles {
namespace {

namespace http = ::unicorv::base::http;

constexpr std::string_view kText = "text/plain; charset=utf-8";

std::optional<std::string_view> Field(const http::ServerRequest& r, http::bh::field f) {
  auto it = r.msg.find(f);
  if (it == r.msg.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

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

void Listing(http::ResponseWriter& w, int fd, const std::string& modified) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup_fd < 0 ? nullptr : ::fdopendir(dup_fd);
  if (!d) {
    if (dup_fd >= 0) ::close(dup_fd);
    return Answer(w, 500, std::strerror(errno));
  }
  // A listing cut short is answered as a failure, never as the whole.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_DIR) n += "/";
    names.push_back(std::move(n));
  }
  const int read_error = errno;
  ::closedir(d);
  if (read_error != 0) return Answer(w, 500, std::strerror(read_error));
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) body += "<a href=\"" + base::strings::HTMLEscape(base::strings::PathEscape(n)) + "\">" + base::strings::HTMLEscape(n) + "</a>\n";
  body += "</pre>\n";
  http::Response res{http::bh::status::ok, 11};
  res.set(http::bh::field::content_type, "text/html; charset=utf-8");
  res.set(http::bh::field::last_modified, modified);
  res.body() = std::move(body);
  (void)w.Send(std::move(res));
}

// The type of a file by its name, else by its first bytes. Files a browser
// would run (pages, scripts, vector images) go out as text: whatever runs on
// the host writes them, and the answer comes from the server's own origin.
std::string TypeOf(std::string_view name, int fd) {
  static constexpr std::pair<std::string_view, std::string_view> kByName[] = {
      {".avif", "image/avif"},    {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".gz", "application/gzip"}, {".jpeg", "image/jpeg"},            {".jpg", "image/jpeg"},
      {".json", "application/json"}, {".pdf", "application/pdf"},     {".png", "image/png"},
      {".txt", kText},            {".wasm", "application/wasm"},       {".webp", "image/webp"},
      // Shown, never run.
      {".htm", kText}, {".html", kText}, {".js", kText}, {".mjs", kText}, {".svg", kText}, {".xhtml", kText},
      {".xml", kText},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kByName) {
      if (ext == suffix) return std::string(type);
    }
  }
  unsigned char head[512];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return "application/x-gzip";
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = head[i];
    // Control bytes other than tab, line feed, form feed, carriage return
    // and escape mark a binary file.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return std::string(kText);
}

// Copies [offset, offset + length) of the file, or to its end when
// `length` is unset (a log may grow while it is read).
bool Copy(http::ServerRequest& r, http::ResponseWriter& w, int fd, uint64_t offset, std::optional<uint64_t> length) {
  char buf[64 * 1024];
  for (;;) {
    if (r.gone.stop_requested()) return false;
    size_t want = sizeof buf;
    if (length) {
      if (*length == 0) return true;
      want = static_cast<size_t>(std::min<uint64_t>(want, *length));
    }
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 && !length;
    if (!w.WriteChunk(std::string_view(buf, static_cast<size_t>(n))).ok()) return false;
    offset += static_cast<uint64_t>(n);
    if (length) *length -= static_cast<uint64_t>(n);
  }
}

// The whole file, or the byte ranges the request asks for.
void ServeFile(http::ServerRequest& r, http::ResponseWriter& w, std::string_view name, int fd, const struct stat& st,
               const std::string& modified) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string type = TypeOf(name, fd);
  http::bh::fields h;
  h.set(http::bh::field::last_modified, modified);
  h.set(http::bh::field::accept_ranges, "bytes");
  h.set("X-Content-Type-Options", "nosniff");
  std::optional<std::vector<http::ByteRange>> ranges;
  if (auto range = Field(r, http::bh::field::range)) {
    // If-Range: the ranges only of the file as of that date; the files have
    // no entity tag, so a tag never matches.
    auto if_range = Field(r, http::bh::field::if_range);
    if (!if_range || http::ParseHTTPDate(*if_range) == st.st_mtim.tv_sec) ranges = http::ParseByteRanges(*range, size);
  }
  if (ranges && ranges->empty()) {
    h.set(http::bh::field::content_type, std::string(kText));
    h.set(http::bh::field::content_range, fmt::format("bytes */{}", size));
    http::Response res{http::bh::status::range_not_satisfiable, 11};
    static_cast<http::bh::fields&>(res) = std::move(h);
    res.body() = "invalid range: failed to overlap\n";
    (void)w.Send(std::move(res));
    return;
  }
  // Ranges adding up to more than the file (overlaps, repeats) get the whole
  // file rather than its bytes several times over.
  if (ranges && http::RangesLength(*ranges) > size) ranges.reset();
  if (!ranges) {
    h.set(http::bh::field::content_type, type);
    if (!w.StartStream(200, std::move(h)).ok()) return;
    Copy(r, w, fd, 0, std::nullopt);
    return;
  }
  if (ranges->size() == 1) {
    const http::ByteRange& one = ranges->front();
    h.set(http::bh::field::content_type, type);
    h.set(http::bh::field::content_range, http::ContentRange(one, size));
    if (!w.StartStream(206, std::move(h)).ok()) return;
    Copy(r, w, fd, one.first, one.end - one.first);
    return;
  }
  const std::string boundary = http::NewMultipartBoundary();
  h.set(http::bh::field::content_type, "multipart/byteranges; boundary=" + boundary);
  if (!w.StartStream(206, std::move(h)).ok()) return;
  for (size_t i = 0; i < ranges->size(); ++i) {
    const http::ByteRange& part = (*ranges)[i];
    if (!w.WriteChunk(http::MultipartPartHead(boundary, i, part, size, type)).ok()) return;
    if (!Copy(r, w, fd, part.first, part.end - part.first)) return;
  }
  (void)w.WriteChunk(http::MultipartClose(boundary));
}

// The answer a date precondition gives before anything is read: 412 when
// the file changed after If-Unmodified-Since, 304 when a GET or HEAD finds
// it unchanged since If-Modified-Since; nullopt to go on.
std::optional<int> DatePrecondition(const http::ServerRequest& r, std::time_t mtime) {
  if (auto ius = Field(r, http::bh::field::if_unmodified_since)) {
    if (auto since = http::ParseHTTPDate(*ius); since && mtime > *since) return 412;
  }
  const auto method = r.msg.method();
  if (method != http::bh::verb::get && method != http::bh::verb::head) return std::nullopt;
  if (auto ims = Field(r, http::bh::field::if_modified_since)) {
    if (auto since = http::ParseHTTPDate(*ims); since && mtime <= *since) return 304;
  }
  return std::nullopt;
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
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return NotFound(w);
  // A directory's URL ends in "/", which its listing's relative links need,
  // and a file's does not: the other form is sent to the right one.
  if (S_ISDIR(st.st_mode) != r.path.ends_with('/')) {
    std::string_view base = r.path;
    while (base.ends_with('/')) base.remove_suffix(1);
    base = base.substr(base.rfind('/') + 1);
    std::string to = S_ISDIR(st.st_mode) ? std::string(base) + "/" : "../" + std::string(base);
    if (!r.raw_query.empty()) to += "?" + r.raw_query;
    (void)w.Send(http::RedirectTo(301, to));
    return;
  }
  const std::string modified = http::HTTPDate(st.st_mtim.tv_sec);
  if (auto status = DatePrecondition(r, st.st_mtim.tv_sec)) {
    http::Response res{static_cast<http::bh::status>(*status), 11};
    res.set(http::bh::field::last_modified, modified);
    (void)w.Send(std::move(res));
    return;
  }
  if (S_ISDIR(st.st_mode)) return Listing(w, fd.get(), modified);
  ServeFile(r, w, inside, fd.get(), st, modified);
}

}  // namespace unicorv::pkg::util::logfiles
