/*
 * Checks how errors, objects and byte streams turn into HTTP answers: the status code, headers,
 * body and audit record. Most tests call a writer with a ResponseRecorder and compare what it
 * holds; the last one goes through a running server and a WebSocket client. The fixture owns the
 * scheme and codec factory used for negotiation on the Accept header. A fake encoder brings about
 * an encoding failure, and two fake streamers supply bytes, errors and read readiness, so a test
 * can tell how the output was cut into chunks.
 */
#include "server/endpoints/handlers/responsewriters/writers.h"

#include "machinery/util/framer/readiness.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/scheme.h"
#include "server/apis/audit/types.h"
#include "server/storage/errors.h"

namespace unicorv::server::endpoints::handlers::responsewriters {
namespace {

namespace http = base::http;
namespace apierrors = machinery::api::errors;
namespace runtime = machinery::runtime;

// The message is fixed to "m". Details are created only for a non-zero `retry`, so passing 0 gives
// a status with no Details at all rather than one with a zero delay.
Error StatusErr(std::string status, int32_t code, int32_t retry = 0) {
  metav1::Status s;
  s.Status_ = std::move(status);
  s.Code = code;
  s.Message = "m";
  if (retry) s.Details.emplace().RetryAfterSeconds = retry;
  return apierrors::ToError(std::make_shared<apierrors::StatusError>(s));
}

TEST(ErrorToAPIStatusTest, StatusErrorsKeepTheirStatusOthersBecomeFailures) {
  struct Case {
    Error err;
    std::string status;
    int32_t code;
    std::string message;
  };
  // A code of 0 is filled in from the status text: empty text becomes Failure with 500 and Success
  // gets 200, while other text keeps 0. A code already set, such as 418, stays. Among the errors
  // without a status of their own, the version conflict gives 409 and the rest 500.
  const std::vector<Case> cases = {
      {StatusErr("", 0), "Failure", 500, "m"},
      {StatusErr("Success", 0), "Success", 200, "m"},
      {StatusErr("Other", 0), "Other", 0, "m"},
      {StatusErr("Failure", 418), "Failure", 418, "m"},
      {Error(base::Unavailable("boom")), "Failure", 500, "boom"},
      {storage::NewResourceVersionConflictsError("/pods/a", 5), "Failure", 409, ""},
      {storage::NewKeyNotFoundError("/pods/a", 5), "Failure", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    metav1::Status st = ErrorToAPIStatus(c.err);
    EXPECT_EQ(st.Status_, c.status);
    EXPECT_EQ(st.Code, c.code);
    // An empty expected message means "not compared here"; the storage errors are compared with
    // their own text below.
    if (!c.message.empty()) {
      EXPECT_EQ(st.Message, c.message);
    }
    // An error that holds no StatusError gets a status built from its text alone, so it has
    // neither reason nor details.
    if (!c.err.As<apierrors::StatusError>()) {
      EXPECT_EQ(st.Message, c.err.Text());
      EXPECT_EQ(st.Reason, "");
      EXPECT_FALSE(st.Details);
    }
  }
}

TEST(PlainErrorsTest, ForbiddenMessages) {
  namespace az = authorization::authorizer;
  struct Case {
    az::AttributesRecord a;
    std::string reason, want;
  };
  // The "<" in the name shows the escaping: "bob<" must come out as "bob&lt;".
  auto user = authentication::user::MakeInfo("bob<", "", std::vector<std::string>{});
  std::vector<Case> cases(5);
  cases[0].a.User = user;
  cases[0].a.Verb = "list";
  cases[0].a.Resource = "pods";
  cases[0].a.Namespace = "ns";
  cases[0].a.ResourceRequest = true;
  cases[0].want = "User \"bob&lt;\" cannot list pods in the namespace \"ns\".";
  cases[1].a.User = user;
  cases[1].a.Verb = "get";
  cases[1].a.Resource = "nodes";
  // The subresource is joined to the resource with a slash, and the missing namespace turns the
  // ending into "at the cluster scope".
  cases[1].a.Subresource = "status";
  cases[1].a.ResourceRequest = true;
  cases[1].want = "User \"bob&lt;\" cannot get nodes/status at the cluster scope.";
  // User is left unset, so the message must still be built, with an empty name between the quotes.
  // The group follows the resource after a dot.
  cases[2].a.Verb = "list";
  cases[2].a.Resource = "deployments";
  cases[2].a.APIGroup = "extensions";
  cases[2].a.Namespace = "x";
  cases[2].a.ResourceRequest = true;
  cases[2].want = "User \"\" cannot list deployments.extensions in the namespace \"x\".";
  // ResourceRequest is not set here, so the message names the path instead of a resource.
  cases[3].a.User = user;
  cases[3].a.Verb = "get";
  cases[3].a.Path = "/healthz";
  cases[3].want = "User \"bob&lt;\" cannot get path \"/healthz\".";
  // The copy must come after cases[3] is filled in. Only the reason differs: it is added after ":
  // " in quotes, with its inner quotes escaped by backslashes, not as HTML entities.
  cases[4] = cases[3];
  cases[4].reason = "no \"rule\"";
  cases[4].want = "User \"bob&lt;\" cannot get path \"/healthz\".: \"no \\\"rule\\\"\"";
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    Forbidden(c.a, w, http::ServerRequest{}, c.reason);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(w.header[http::bh::field::content_type], "text/plain");
    EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
  }
}

TEST(PlainErrorsTest, InternalErrorAndNotFoundEscapeTheURI) {
  http::Request msg;
  msg.method(http::bh::verb::get);
  // The query holds the three characters to escape, so both messages must show the query as well
  // as the path, as "/a?&lt;b&gt;&amp;c".
  msg.target("/a?<b>&c");
  auto req = *http::MakeServerRequest(std::move(msg));
  http::ResponseRecorder w;
  InternalError(w, req, Error(base::Internal("bad")));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error: \"/a?&lt;b&gt;&amp;c\": bad");
  EXPECT_EQ(w.header["X-Content-Type-Options"], "nosniff");
  http::ResponseRecorder nf;
  NotFound(nf, req);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "Not Found: \"/a?&lt;b&gt;&amp;c\"");
  // A lookup by find tells an absent header from an empty one.
  EXPECT_EQ(nf.header.find(http::bh::field::content_type), nf.header.end());
}

// Encodes Status objects as compact JSON and fails for everything else.
class StatusOnlyEncoder : public runtime::Encoder {
 public:
  // The JSON is built in a local string and appended only once complete, so a failure leaves `out`
  // as it was. The text "cannot encode" is what EncodingFailureIsAnsweredInTheErrorsCode looks for
  // in the body.
  base::Status Encode(const runtime::Object& obj, std::string* out) const override {
    if (!obj.As<metav1::Status>()) return base::Internal("cannot encode " + obj.TypeName());
    std::string json;
    UNICORV_RETURN_IF_ERROR(machinery::reflect::EncodeJson(obj.type(), obj.record(), &json));
    *out += json;
    return base::OkStatus();
  }
};

class WritersTest : public ::testing::Test {
 protected:
  // This body runs after both members are built, so Status is added to a scheme whose address the
  // factory already has. Without it the scheme would not know the type that the tests write and
  // decode.
  WritersTest() { scheme_.AddUnversionedTypes<metav1::Status>(runtime::GroupVersion("", "v1")); }

  // An empty `accept` sends no Accept header at all, rather than one with an empty value.
  static http::ServerRequest Req(std::string accept = "") {
    http::Request msg;
    msg.method(http::bh::verb::get);
    msg.target("/api/v1/pods");
    if (!accept.empty()) msg.set(http::bh::field::accept, accept);
    return *http::MakeServerRequest(std::move(msg));
  }
  // Returns the code that ErrorNegotiated reports, so a test can compare it with the status
  // recorded in `w`. The context is null; the audit test calls the writer itself to pass one.
  int Write(const Error& err, http::ResponseRecorder& w, std::string accept = "") {
    return ErrorNegotiated(nullptr, err, factory_, runtime::GroupVersion("", "v1"), w, Req(accept));
  }

  // Must stay declared before `factory_`, which takes its address: members are built in this order
  // and destroyed in reverse.
  runtime::Scheme scheme_;
  runtime::serializer::CodecFactory factory_{&scheme_};
};

TEST_F(WritersTest, ErrorNegotiatedWritesTheStatusInItsCode) {
  http::ResponseRecorder w;
  EXPECT_EQ(Write(apierrors::ToError(apierrors::NewNotFound({"", "pods"}, "foo")), w), 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.header[http::bh::field::content_type], "application/json");
  // The negotiated body is compact, names its kind and apiVersion and ends in a newline. The 406
  // body in the next test has none of these.
  EXPECT_EQ(w.body,
            "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},\"status\":\"Failure\","
            "\"message\":\"pods \\\"foo\\\" not found\",\"reason\":\"NotFound\","
            "\"details\":{\"name\":\"foo\",\"kind\":\"pods\"},\"code\":404}\n");

  http::ResponseRecorder retry;
  // A delay of 1 gives the header "1". With 0, StatusErr leaves Details out and the header must be
  // absent, not "0".
  Write(StatusErr("Failure", 504, 1), retry);
  EXPECT_EQ(retry.header["Retry-After"], "1");
  http::ResponseRecorder no_retry;
  Write(StatusErr("Failure", 504, 0), no_retry);
  EXPECT_EQ(no_retry.header.find("Retry-After"), no_retry.header.end());
  http::ResponseRecorder empty;
  // A 204 answer may carry no body, so the status object must be dropped even though there is one
  // to encode.
  EXPECT_EQ(Write(StatusErr("Success", 204), empty), 204);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  // A status text that leaves the code at 0 cannot go on a status line.
  http::ResponseRecorder zero;
  // ErrorToAPIStatus keeps 0 for this status, as the first test shows, so 500 must be put in on
  // the way out, both in the returned code and in the answer.
  EXPECT_EQ(Write(StatusErr("Other", 0), zero), 500);
  EXPECT_EQ(zero.status, 500);
}

TEST_F(WritersTest, UnmetAcceptGets406AsIndentedJSONWhateverTheCode) {
  http::ResponseRecorder w;
  Write(apierrors::ToError(apierrors::NewNotFound({"", "pods"}, "foo")), w, "text/html");
  EXPECT_EQ(w.status, 406);
  EXPECT_EQ(w.header[http::bh::field::content_type], "application/json");
  // The match is exact, so a change in the media types, their order or the indentation fails here.
  // Nothing of the original "foo" error may remain.
  EXPECT_EQ(w.body,
            "{\n  \"metadata\": {},\n  \"status\": \"Failure\",\n  \"message\": \"only the following media types "
            "are accepted: application/json, application/yaml, application/vnd.corvane.protobuf\",\n  \"reason\": "
            "\"NotAcceptable\",\n  \"code\": 406\n}");
}

// The audit record holds the answer sent: an unmet Accept header sends a
// 406, so neither the error nor the object it replaced is recorded.
TEST_F(WritersTest, AuditRecordsOnlyTheAnswerSent) {
  // The event is shared between the context and the test, so what a writer records through the
  // context can be read from `ev`. Each call makes a new event.
  auto event_ctx = [] {
    auto ev = std::make_shared<apis::audit::Event>();
    ev->Level = std::string(apis::audit::kLevelRequestResponse);
    return std::make_pair(ev, request::WithAuditEvent(request::Context(), ev));
  };
  const Error not_found = apierrors::ToError(apierrors::NewNotFound({"", "pods"}, "foo"));
  metav1::Status ok;
  ok.Status_ = "Success";
  for (std::string accept : {"", "text/html"}) {
    SCOPED_TRACE(accept);
    const bool met = accept.empty();
    auto [err_ev, err_ctx] = event_ctx();
    http::ResponseRecorder ew;
    ErrorNegotiated(&err_ctx, not_found, factory_, runtime::GroupVersion("", "v1"), ew, Req(accept));
    EXPECT_EQ(ew.status, met ? 404 : 406);
    EXPECT_EQ(err_ev->ResponseStatus.has_value(), met);
    if (met) {
      EXPECT_EQ(err_ev->ResponseStatus->Reason, "NotFound");
    }
    EXPECT_EQ(err_ev->ResponseObject.has_value(), met);

    // A fresh event keeps what the error writer recorded from passing for a record of this call.
    auto [obj_ev, obj_ctx] = event_ctx();
    http::ResponseRecorder ow;
    WriteObjectNegotiated(&obj_ctx, factory_, runtime::GroupVersion("", "v1"), ow, Req(accept), 200,
                          runtime::Object::From(ok));
    EXPECT_EQ(ow.status, met ? 200 : 406);
    EXPECT_EQ(obj_ev->ResponseObject.has_value(), met);
  }
}

TEST_F(WritersTest, ObjectsInTheNegotiatedMediaType) {
  metav1::Status st;
  st.Status_ = "Success";
  for (auto [accept, type] : std::vector<std::pair<std::string, std::string>>{
           {"", "application/json"},
           {"application/yaml", "application/yaml"},
           {"application/vnd.corvane.protobuf", "application/vnd.corvane.protobuf"}}) {
    http::ResponseRecorder w;
    // 201 rather than 200 shows that the code passed in is the one sent.
    WriteObjectNegotiated(nullptr, factory_, runtime::GroupVersion("", "v1"), w, Req(accept), 201,
                          runtime::Object::From(st));
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.header[http::bh::field::content_type], type);
    // Decoding the body, instead of comparing bytes, lets one check serve JSON, YAML and protobuf
    // alike.
    auto back = runtime::Decode(*factory_.UniversalDeserializer(), w.body);
    // These are ASSERTs because the lines after them dereference the result.
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    ASSERT_TRUE((*back)->As<metav1::Status>());
    EXPECT_EQ((*back)->As<metav1::Status>()->Status_, "Success");
  }
}

TEST_F(WritersTest, EncodingFailureIsAnsweredInTheErrorsCode) {
  StatusOnlyEncoder e;
  http::ResponseRecorder w;
  // ListMeta is not a Status, so the encoder refuses it, yet it can still encode the Status
  // describing that failure. The 200 asked for must therefore not go out before the object is
  // encoded.
  SerializeObject("application/json", e, w, Req(), 200, runtime::Object::From(metav1::ListMeta{}));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.header[http::bh::field::content_type], "application/json");
  EXPECT_NE(w.body.find("\"status\":\"Failure\""), std::string::npos);
  EXPECT_NE(w.body.find("cannot encode"), std::string::npos);
}

// Serves one fixed string, or an error, and notes the version it was asked for and whether its
// stream was closed.
class FakeStreamer : public registry::rest::ResourceStreamer {
 public:
  struct Reader : machinery::util::framer::ReadCloser {
    std::string data;
    // Points into the streamer, which must outlive the reader; the flag can then be read after the
    // reader is gone.
    bool* closed;
    machinery::util::framer::IoResult Read(std::span<char> buf) override {
      if (data.empty()) return {0, machinery::util::framer::Eof()};
      size_t n = std::min(buf.size(), data.size());
      std::copy_n(data.data(), n, buf.data());
      data.erase(0, n);
      return {n, base::OkStatus()};
    }
    base::Status Close() override {
      *closed = true;
      return base::OkStatus();
    }
  };
  registry::rest::StreamResult InputStream(const std::string& api_version, const std::string& accept) override {
    seen_version = api_version;
    registry::rest::StreamResult r;
    r.content_type = content_type;
    r.err = err;
    // With no data the result has no stream at all, which differs from a stream that ends at once.
    if (!data.empty()) {
      auto rd = std::make_unique<Reader>();
      // A copy, since reading uses up the reader's string while the test still compares the body
      // with the streamer's own.
      rd->data = data;
      rd->closed = &closed;
      r.stream = std::move(rd);
    }
    return r;
  }
  std::string data, content_type, seen_version;
  Error err;
  bool closed = false;
};

// A source that gives one slice a read and tells whether the next is here.
class SlicesStreamer : public registry::rest::ResourceStreamer {
 public:
  struct Slice {
    std::string bytes;
    bool here;  // read without waiting
  };
  struct Reader : machinery::util::framer::ReadCloser, machinery::util::framer::ReadinessReporter {
    std::vector<Slice> slices;
    size_t next = 0;
    // A read never crosses from one slice into the next, and `next` moves on only when a slice is
    // used up. A slice of 1000 bytes read into a buffer with 768 left gives 768 now and 232 on the
    // next read.
    machinery::util::framer::IoResult Read(std::span<char> buf) override {
      if (next == slices.size()) return {0, machinery::util::framer::Eof()};
      std::string& p = slices[next].bytes;
      size_t n = std::min(buf.size(), p.size());
      std::copy_n(p.data(), n, buf.data());
      p.erase(0, n);
      if (p.empty()) ++next;
      return {n, base::OkStatus()};
    }
    // The end counts as ready, since reporting it needs no wait. A late slice stays not ready
    // until its last byte is read.
    bool Ready() override { return next == slices.size() || slices[next].here; }
    base::Status Close() override { return base::OkStatus(); }
  };
  registry::rest::StreamResult InputStream(const std::string&, const std::string&) override {
    registry::rest::StreamResult r;
    auto rd = std::make_unique<Reader>();
    rd->slices = slices;
    r.stream = std::move(rd);
    return r;
  }
  std::vector<Slice> slices;
};

TEST_F(WritersTest, StreamObjectGathersWhatTheSourceHasIntoOneChunk) {
  struct Case {
    const char* name;
    std::vector<SlicesStreamer::Slice> slices;
    std::vector<size_t> chunks;
  };
  // `n` slices of `size` bytes; those for which `late` is true make a read wait.
  auto run = [](size_t n, size_t size, auto late) {
    std::vector<SlicesStreamer::Slice> out;
    // The letter changes with the index, so slices lost or out of order show up in the body.
    // `late` is negated because Slice stores the opposite, `here`.
    for (size_t i = 0; i < n; ++i) out.push_back({std::string(size, static_cast<char>('a' + i % 26)), !late(i)});
    return out;
  };
  // In the first case slice 50 is late, so the 50 slices before it go as 5000 bytes and the other
  // 50 follow as 5000. In the last, 100 slices of 1000 bytes make 100000: three full buffers of
  // 32768 are 98304, which leaves 1696.
  const Case cases[] = {
      // The bytes gathered go as soon as the next would wait.
      {"a line late", run(100, 100, [](size_t i) { return i == 50; }), {5000, 5000}},
      {"none late", run(10, 100, [](size_t) { return false; }), {1000}},
      {"each late", run(3, 100, [](size_t) { return true; }), {100, 100, 100}},
      // Never more than the copy's buffer at once.
      {"more than a buffer", run(100, 1000, [](size_t) { return false; }), {32768, 32768, 32768, 1696}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlicesStreamer src;
    src.slices = c.slices;
    http::ResponseRecorder w;
    {
      auto req = Req();
      StreamObject(request::Context(), 200, runtime::GroupVersion("", "v1"), factory_, src, w, req);
    }
    std::string want;
    for (const auto& p : c.slices) want += p.bytes;
    EXPECT_EQ(w.body, want);
    // The body alone would match however it was cut up; the chunk sizes show the gathering.
    std::vector<size_t> sizes;
    for (const auto& ch : w.chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.chunks);
  }
}

TEST_F(WritersTest, StreamObjectCopiesTheStream) {
  request::Context ctx;
  // With neither data nor error the answer is 204, and the streamer must still have been asked,
  // with group and version joined as "apps/v1".
  FakeStreamer none;
  http::ResponseRecorder w0;
  {
    auto req = Req();
    StreamObject(ctx, 200, runtime::GroupVersion("apps", "v1"), factory_, none, w0, req);
  }
  EXPECT_EQ(w0.status, 204);
  EXPECT_EQ(none.seen_version, "apps/v1");

  FakeStreamer bytes;
  // More than one 32768-byte buffer, so the copy must loop until the end of the stream. No content
  // type is given, so the default one is expected.
  bytes.data = std::string(100000, 'x');
  http::ResponseRecorder w1;
  {
    auto req = Req();
    StreamObject(ctx, 200, runtime::GroupVersion("", "v1"), factory_, bytes, w1, req);
  }
  EXPECT_EQ(w1.status, 200);
  EXPECT_EQ(w1.header[http::bh::field::content_type], "application/octet-stream");
  EXPECT_EQ(w1.body, bytes.data);
  EXPECT_TRUE(bytes.closed);

  FakeStreamer typed;
  typed.data = "log";
  typed.content_type = "text/plain";
  http::ResponseRecorder w2;
  {
    auto req = Req();
    StreamObject(ctx, 200, runtime::GroupVersion("", "v1"), factory_, typed, w2, req);
  }
  EXPECT_EQ(w2.header[http::bh::field::content_type], "text/plain");

  FakeStreamer failing;
  // This streamer has no stream either, so the error must be looked at before the missing stream,
  // or the answer would be 204 instead of 400.
  failing.err = apierrors::ToError(apierrors::NewBadRequest("no container"));
  http::ResponseRecorder w3;
  {
    auto req = Req();
    StreamObject(ctx, 200, runtime::GroupVersion("", "v1"), factory_, failing, w3, req);
  }
  EXPECT_EQ(w3.status, 400);
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers::responsewriters

// A WebSocket client gets the streamer's bytes as messages, in the form its
// sub-protocol asks.
#include "base/http/test_util.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::endpoints::handlers::responsewriters {
namespace {

TEST_F(WritersTest, StreamObjectOverWebSocket) {
  http::Mux mux;
  // Each request gets its own streamer on the handler's stack, so StreamObject must be done with
  // it on return. The handler uses the fixture's factory through `this`; the server is local to
  // the test and goes first.
  mux.Handle("/ws", [this](http::ServerRequest& r, http::ResponseWriter& w) {
    FakeStreamer s;
    s.data = "hello";
    StreamObject(request::Context(), 200, runtime::GroupVersion("", "v1"), factory_, s, w, r);
  });
  http::testing::TestServer server(mux.AsHandler());
  ASSERT_TRUE(server.error.ok());
  // The port is what follows the last colon, which also holds for an address that has colons of
  // its own.
  std::string port = server.addr.substr(server.addr.rfind(':') + 1);
  namespace wst = util::wsstream::testing;
  // A ping (empty message) first, then the data.
  EXPECT_EQ(wst::RunClient(port, "-", "same", "recv recv"), "status 101 -\nbin \nbin 68656c6c6f\n");
  // With this sub-protocol the same five bytes arrive as base64 in a text message; without one
  // they came as a binary message, printed in hex.
  EXPECT_EQ(wst::RunClient(port, "base64.binary.cvz.internal", "same", "recv recv"),
            "status 101 base64.binary.cvz.internal\ntext \ntext aGVsbG8=\n");
  // Here the third argument is "-" instead of "same", and the handshake is refused with 403 before
  // any message is sent.
  EXPECT_EQ(wst::RunClient(port, "-", "-", ""), "status 403 -\n");
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers::responsewriters
