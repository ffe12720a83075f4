/*
 * Keeps an OpenAPI document in several encoded forms and answers HTTP requests for them.
 * UpdateSpec builds a complete snapshot and swaps it in as its last step. Each route that Register
 * adds names one form, which Serve looks up in the snapshot current at that request. Forms are
 * stored gzipped with their size and, if served, their tag, and are unpacked only when a body is
 * needed. Serve runs the hooks first, then the preconditions, then the range handling.
 */
#include "server/server/openapi/service.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <zlib.h>

#include <ctime>
#include <optional>
#include <tuple>
#include <vector>

#include "base/http/ranges.h"
#include "server/server/openapi/openapiv2/convert.h"

namespace unicorv::server::server::openapi {
namespace {

namespace http = base::http;

// Lays the document out with one space per level plus one more after each line break. {"a":1}
// becomes an opening brace, a line with "a": 1 behind two spaces, and a closing brace behind one.
// Tags and byte ranges of the JSON form are computed on this text, so changing the layout changes
// both.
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
    // Line breaks inside strings are written as escapes, so a raw one comes only from the layout
    // and the added space never alters a value.
    if (c == '\n') out += ' ';
  }
  return out;
}

// Whether an If-Match / If-None-Match list names `tag` ("*" names any); a
// weak tag ("W/...") matches only in the weak comparison.
bool TagMatches(std::string_view header, std::string_view tag, bool strong) {
  size_t i = 0;
  // An empty header gets one pass with an empty item, which matches no quoted tag. Splitting at
  // commas suits the tags made here, which contain only hex digits between quotes.
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    auto t = header.substr(i, j - i);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    bool weak = t.starts_with("W/");
    if (weak) t.remove_prefix(2);
    if (t == "*" || (t == tag && !(strong && weak))) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// The quotes are part of the tag as HTTP writes it. The result is 130 characters: 64 digest bytes
// as 128 hex digits, plus two quotes.
std::string ComputeEtag(std::string_view data) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out = "\"";
  for (unsigned char b : digest) out += fmt::format("{:02X}", b);
  return out + "\"";
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is zlib's largest window, and adding 16 asks for a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Internal("openapi: cannot start gzip");
  }
  std::string out;
  // Room for the worst case lets a single deflate call finish the whole input.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // The string is kept in the snapshot, so the unused room is given back.
  out.shrink_to_fit();
  // Comes before the result check so that the stream is freed on failure too.
  deflateEnd(&zs);
  // The bound leaves room for all of it: anything else is a failure, not
  // a shorter document.
  if (rc != Z_STREAM_END) return base::Internal("openapi: cannot gzip the document");
  return out;
}

// The caller must pass the exact unpacked size. Any other size, or a broken stream, gives an empty
// string.
std::string Gunzip(std::string_view gz, size_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out(size, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // Both tests are needed: a buffer too small never reaches the stream's end, and one too large
  // ends with fewer bytes than size.
  bool whole = rc == Z_STREAM_END && zs.total_out == size;
  inflateEnd(&zs);
  return whole ? out : std::string();
}

std::string OpenAPIService::Form::Bytes() const {
  if (!gz) return {};
  // For a compressed form the stored gzip is itself the content. The other forms are unpacked
  // again on each call, so callers should keep the result rather than ask twice.
  return compressed ? *gz : Gunzip(*gz, size);
}

std::string HTTPDate(base::clock::Time t) { return http::HTTPDate(std::chrono::system_clock::to_time_t(t)); }

base::Result<std::shared_ptr<OpenAPIService>> OpenAPIService::Register(const std::string& document,
                                                                       const std::string& serving_path,
                                                                       mux::PathRecorderMux& m,
                                                                       base::clock::PassiveClock* clock) {
  // The five characters checked here are cut off below to build the other paths: "/swagger.json"
  // also gives "/swagger-2.0.0.json", "/swagger-2.0.0.pb-v1" and "/swagger-2.0.0.pb-v1.gz".
  if (!serving_path.ends_with(".json")) {
    return base::InvalidArgument("Serving path must ends with \".json\".");
  }
  std::shared_ptr<OpenAPIService> s(new OpenAPIService(clock ? clock : &base::clock::RealClock::Get()));
  // Loading the document before adding routes leaves the mux untouched when it is invalid, and
  // means that a handler finds a snapshot.
  if (auto st = s->UpdateSpec(document); !st.ok()) return st;
  std::string base = serving_path.substr(0, serving_path.size() - 5);
  struct Route {
    std::string path;
    // A pointer to a member, not to a form, so the route follows later updates without being
    // registered again.
    const Form Snapshot::*form;
    std::string_view content_type;
  };
  for (const Route& route : {Route{serving_path, &Snapshot::json, "application/json"},
                             Route{base + "-2.0.0.json", &Snapshot::json, "application/json"},
                             Route{base + "-2.0.0.pb-v1", &Snapshot::proto, ProtobufMediaType()},
                             Route{base + "-2.0.0.pb-v1.gz", &Snapshot::proto_gz, "application/x-gzip"}}) {
    // The handler's copy of the shared pointer keeps the service alive as long as the handler
    // exists.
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
  // A document that is valid JSON but does not fit the model is refused here, and the previous
  // snapshot stays in use.
  auto proto = openapiv2::ToProtoBinary(*json);
  if (!proto.ok()) return proto.status();
  auto form = [](Form& f, std::string_view bytes, bool tagged = true) -> base::Status {
    auto gz = Gzip(bytes);
    if (!gz.ok()) return gz.status();
    // Size and tag describe the bytes before compression, because those are what a client receives
    // for this form.
    f = Form{std::make_shared<const std::string>(std::move(*gz)), bytes.size(), tagged ? ComputeEtag(bytes) : ""};
    return base::OkStatus();
  };
  auto snap = std::make_shared<Snapshot>();
  // The original text gets no tag because no route serves it; only GetSpec returns it. The views
  // point at strings that live until the function returns.
  for (auto [f, bytes, tagged] : {std::tuple{&snap->document, std::string_view(document), false},
                                  std::tuple{&snap->proto, std::string_view(*proto), true},
                                  std::tuple{&snap->json, std::string_view(*json), true}}) {
    if (auto st = form(*f, bytes, tagged); !st.ok()) return st;
  }
  // The compressed form is the binary one's gzip: one copy serves both.
  snap->proto_gz = Form{snap->proto.gz, snap->proto.gz->size(), ComputeEtag(*snap->proto.gz), true};
  snap->last_modified = clock_->Now();
  // Stored only once complete. Requests that already loaded the previous snapshot finish with it
  // through their own pointer.
  snapshot_.store(std::move(snap));
  return base::OkStatus();
}

std::string OpenAPIService::GetSpec() const { return snapshot_.load()->document.Bytes(); }
std::string OpenAPIService::JSONBytes() const { return snapshot_.load()->json.Bytes(); }

void OpenAPIService::AddUpdateHook(std::function<void(const http::ServerRequest&)> hook) {
  base::MutexLock lock(hooks_mu_);
  hooks_.push_back(std::move(hook));
}

void OpenAPIService::Update(const http::ServerRequest& r) const {
  // Hooks run in the order they were added, with the lock held, so a slow one holds up other
  // requests. A hook must not call AddUpdateHook, which takes the same lock.
  base::MutexLock lock(hooks_mu_);
  for (const auto& h : hooks_) h(r);
}

void OpenAPIService::Serve(const std::string& path, const Form Snapshot::*form, std::string_view content_type,
                           http::ServerRequest& r, http::ResponseWriter& w) const {
  // Only the exact path is answered, and the hooks do not run for any other.
  if (r.path != path) {
    (void)w.Send(http::PlainError(404, "Path not found!"));
    return;
  }
  // Runs before the snapshot is loaded, so an update made by a hook already shows in this answer.
  Update(r);
  // One snapshot for the whole answer: bytes, tag and time agree.
  auto snap = snapshot_.load();
  const Form& f = (*snap).*form;
  const std::string& tag = f.etag;
  std::string modified = HTTPDate(snap->last_modified);
  // Tells an absent header from an empty one. The view points into the request and is valid only
  // as long as that is.
  auto header = [&](http::bh::field f) -> std::optional<std::string_view> {
    auto it = r.msg.find(f);
    if (it == r.msg.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  // HTTP dates carry whole seconds, so the comparisons below use whole seconds as well.
  auto mod = std::chrono::system_clock::to_time_t(snap->last_modified);
  auto answer = [&](http::bh::status status) {
    http::Response res{status, r.msg.version()};
    res.set(http::bh::field::etag, tag);
    res.set(http::bh::field::last_modified, modified);
    return res;
  };
  // The preconditions in their order (RFC 9110 13.2.2).
  if (auto im = header(http::bh::field::if_match)) {
    if (!TagMatches(*im, tag, /*strong=*/true)) return (void)w.Send(answer(http::bh::status::precondition_failed));
  } else if (auto ius = header(http::bh::field::if_unmodified_since)) {
    auto since = http::ParseHTTPDate(*ius);
    // A date that yields no value is ignored rather than refused.
    if (since && mod > *since) return (void)w.Send(answer(http::bh::status::precondition_failed));
  }
  // "Not modified" answers only a read; a matching tag on any other method
  // fails its precondition, and a date condition applies to reads alone.
  const bool read = r.msg.method() == http::bh::verb::get || r.msg.method() == http::bh::verb::head;
  if (auto inm = header(http::bh::field::if_none_match)) {
    if (TagMatches(*inm, tag, /*strong=*/false)) {
      return (void)w.Send(answer(read ? http::bh::status::not_modified : http::bh::status::precondition_failed));
    }
  } else if (auto ims = header(http::bh::field::if_modified_since); ims && read) {
    auto since = http::ParseHTTPDate(*ims);
    // An equal time counts as not modified, so a client sending back the Last-Modified value it
    // was given gets 304.
    if (since && mod <= *since) return (void)w.Send(answer(http::bh::status::not_modified));
  }
  http::Response res = answer(http::bh::status::ok);
  res.set(http::bh::field::content_type, std::string(content_type));
  res.set(http::bh::field::accept_ranges, "bytes");
  auto range = header(http::bh::field::range);
  // If-Range: the range only for the form it names; the whole form otherwise.
  if (auto ir = header(http::bh::field::if_range); range && ir) {
    // Both are compared as exact text. A weak tag or a differently written date does not match and
    // leads to the whole form.
    if (*ir != tag && *ir != modified) range.reset();
  }
  if (range && r.msg.method() == http::bh::verb::get) {
    // Ranges count bytes of the form as served, which for the gzip route means compressed bytes.
    // No value means the header is ignored; an empty list means no range can be met.
    auto spans = http::ParseByteRanges(*range, f.size);
    if (spans && spans->empty()) {
      http::Response bad = answer(http::bh::status::range_not_satisfiable);
      bad.set(http::bh::field::content_range, fmt::format("bytes */{}", f.size));
      return (void)w.Send(std::move(bad));
    }
    if (spans && spans->size() == 1) {
      const http::ByteRange& one = spans->front();
      res.result(http::bh::status::partial_content);
      res.set(http::bh::field::content_range, http::ContentRange(one, f.size));
      // The end is exclusive: a first of 0 and an end of 100 give 100 bytes.
      res.body() = f.Bytes().substr(one.first, one.end - one.first);
      return (void)w.Send(std::move(res));
    }
    // Ranges adding up to more than the form (overlaps, repeats) get the
    // whole form rather than its bytes several times over.
    if (spans && http::RangesLength(*spans) <= f.size) {
      const std::string boundary = http::NewMultipartBoundary();
      // Unpacked once here, since calling Bytes for each part would repeat the work.
      const std::string bytes = f.Bytes();
      std::string body;
      for (size_t i = 0; i < spans->size(); ++i) {
        const http::ByteRange& part = (*spans)[i];
        // Each part states the form's own type, because the response's Content-Type is replaced by
        // the multipart one below.
        body += http::MultipartPartHead(boundary, i, part, f.size, content_type);
        body += std::string_view(bytes).substr(part.first, part.end - part.first);
      }
      body += http::MultipartClose(boundary);
      res.result(http::bh::status::partial_content);
      res.set(http::bh::field::content_type, "multipart/byteranges; boundary=" + boundary);
      res.body() = std::move(body);
      return (void)w.Send(std::move(res));
    }
  }
  // Reached without a range, with one that was ignored, or when several ranges add up to too much:
  // for a form of 100 bytes, two ranges of 60 make 120.
  res.body() = f.Bytes();
  (void)w.Send(std::move(res));
}

}  // namespace unicorv::server::server::openapi
