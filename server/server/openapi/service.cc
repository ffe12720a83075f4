#include "server/server/openapi/service.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <zlib.h>

#include <ctime>

#include "server/server/openapi/openapiv2/convert.h"

namespace unicorv::server::server::openapi {
namespace {

namespace http = base::http;

base::Result<std::string> Indent(const std::string& document) {
  rapidjson::Document d;
  d.Parse(document.data(), document.size());
  if (d.HasParseError()) {
    return base::InvalidArgument(fmt::format("invalid document at offset {}: {}", d.GetErrorOffset(),
                                             rapidjson::GetParseError_En(d.GetParseError())));
  }
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetIndent(' ', 1);
  d.Accept(w);
  std::string out;
  std::string_view s(buf.GetString(), buf.GetSize());
  for (char c : s) {
    out += c;
    if (c == '\n') out += ' ';
  }
  return out;
}

// Parses an HTTP date; nullopt when it is not one.
std::optional<std::time_t> ParseHTTPDate(std::string_view v) {
  std::tm tm{};
  std::string s(v);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return std::nullopt;
  return timegm(&tm);
}

bool TagMatches(std::string_view header, std::string_view tag) {
  size_t i = 0;
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    auto t = header.substr(i, j - i);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == "*" || t == tag) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::string ComputeEtag(std::string_view data) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out = "\"";
  for (unsigned char b : digest) out += fmt::format("{:02X}", b);
  return out + "\"";
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string HTTPDate(base::clock::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

base::Result<std::shared_ptr<OpenAPIService>> OpenAPIService::Register(const std::string& document,
                                                                       const std::string& serving_path,
                                                                       mux::PathRecorderMux& m,
                                                                       base::clock::PassiveClock* clock) {
  if (!serving_path.ends_with(".json")) {
    return base::InvalidArgument("Serving path must ends with \".json\".");
  }
  std::shared_ptr<OpenAPIService> s(new OpenAPIService(clock ? clock : &base::clock::RealClock::Get()));
  if (auto st = s->UpdateSpec(document); !st.ok()) return st;
  std::string base = serving_path.substr(0, serving_path.size() - 5);
  struct Route {
    std::string path;
    const Form Snapshot::*form;
    std::string_view content_type;
  };
  for (const Route& route : {Route{serving_path, &Snapshot::json, "application/json"},
                             Route{base + "-2.0.0.json", &Snapshot::json, "application/json"},
                             Route{base + "-2.0.0.pb-v1", &Snapshot::proto, ProtobufMediaType()},
                             Route{base + "-2.0.0.pb-v1.gz", &Snapshot::proto_gz, "application/x-gzip"}}) {
    m.Handle(route.path, [s, route](http::ServerRequest& r, http::ResponseWriter& w) {
      s->Serve(route.path, route.form, route.content_type, r, w);
    });
  }
  return s;
}

std::string_view ProtobufMediaType() { return openapiv2::kMediaType; }

base::Status OpenAPIService::UpdateSpec(const std::string& document) {
  auto json = Indent(document);
  if (!json.ok()) return json.status();
  auto proto = openapiv2::ToProtoBinary(*json);
  if (!proto.ok()) return proto.status();
  auto form = [](std::string bytes) {
    std::string tag = ComputeEtag(bytes);
    return Form{std::move(bytes), std::move(tag)};
  };
  auto snap = std::make_shared<Snapshot>();
  snap->document = document;
  snap->proto_gz = form(Gzip(*proto));
  snap->proto = form(std::move(*proto));
  snap->json = form(std::move(*json));
  snap->last_modified = clock_->Now();
  snapshot_.store(std::move(snap));
  return base::OkStatus();
}

std::string OpenAPIService::GetSpec() const { return snapshot_.load()->document; }
std::string OpenAPIService::JSONBytes() const { return snapshot_.load()->json.bytes; }

void OpenAPIService::AddUpdateHook(std::function<void(const http::ServerRequest&)> hook) {
  base::MutexLock lock(hooks_mu_);
  hooks_.push_back(std::move(hook));
}

void OpenAPIService::Serve(const std::string& path, const Form Snapshot::*form, std::string_view content_type,
                           http::ServerRequest& r, http::ResponseWriter& w) const {
  if (r.path != path) {
    (void)w.Send(http::PlainError(404, "Path not found!"));
    return;
  }
  {
    base::MutexLock lock(hooks_mu_);
    for (const auto& h : hooks_) h(r);
  }
  // One snapshot for the whole answer: bytes, tag and time agree.
  auto snap = snapshot_.load();
  const Form& f = (*snap).*form;
  const std::string& tag = f.etag;
  std::string modified = HTTPDate(snap->last_modified);
  auto not_modified = [&] {
    http::Response res{http::bh::status::not_modified, r.msg.version()};
    res.set(http::bh::field::etag, tag);
    res.set(http::bh::field::last_modified, modified);
    (void)w.Send(std::move(res));
  };
  if (auto inm = r.msg.find(http::bh::field::if_none_match); inm != r.msg.end()) {
    if (TagMatches(std::string_view(inm->value().data(), inm->value().size()), tag)) return not_modified();
  } else if (auto ims = r.msg.find(http::bh::field::if_modified_since); ims != r.msg.end()) {
    auto since = ParseHTTPDate(std::string_view(ims->value().data(), ims->value().size()));
    auto mod = std::chrono::system_clock::to_time_t(snap->last_modified);
    if (since && mod <= *since) return not_modified();
  }
  http::Response res{http::bh::status::ok, r.msg.version()};
  res.set(http::bh::field::content_type, std::string(content_type));
  res.set(http::bh::field::etag, tag);
  res.set(http::bh::field::last_modified, modified);
  res.body() = f.bytes;
  (void)w.Send(std::move(res));
}

}  // namespace unicorv::server::server::openapi
