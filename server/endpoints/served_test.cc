// The installed routes behind a real HTTP server, driven by clients no one
// here wrote: Python's standard library and curl.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "base/http/test_util.h"
#include "pkg/api/register.h"
#include "server/endpoints/installer.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints {
namespace {

namespace http = base::http;

// Returns what the command writes to standard output. The exit status is not looked at, so callers
// judge by the text alone and add 2>&1 when they want error output in it as well.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class ServedTest : public ::testing::Test {
 protected:
  // The scope built first is thrown away: PodScope is called because it runs InstallDefault, ahead
  // of the reads of the registry, codecs and scheme below.
  ServedTest() {
    (void)testing::PodScope();
    gv_.Root = "/api";
    gv_.GroupVersion = runtime::GroupVersion("", "v1");
    gv_.Mapper = pkg::api::Registry().RESTMapper();
    // An aliasing pointer with an empty owner: it points at the process-wide codecs and never
    // deletes them.
    gv_.Serializer = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(),
                                                                                       &pkg::api::Codecs());
    gv_.ParameterCodec = &pkg::api::ParameterCodec();
    const auto& scheme = pkg::api::Scheme();
    gv_.Typer = &scheme;
    gv_.Creater = &scheme;
    gv_.Convertor = &scheme;
    gv_.Copier = &scheme;
    gv_.Defaulter = &scheme;
    gv_.UnsafeConvertor = &scheme;
    // The same mapper that Chain fills, so the installed handlers find the context and request
    // info stored there for the request.
    gv_.Context = mapper_;
    gv_.Storage["pods"] = pods_;
    // Two events and then the end of the watch: a client that reads until the stream closes
    // returns by itself.
    pods_->watch_events = {{"ADDED", testing::MakePod("w", "default")}, {"DELETED", testing::MakePod("w", "default")}};
    pods_->end_watches = true;
    EXPECT_FALSE(gv_.InstallREST(container_));
  }

  // WithRequestContext has to be the outer layer, because the inner handler dereferences
  // mapper_->Get(r) and needs a context there already. The handler captures the fixture, so the
  // server must not outlive it; as a local of the test body it is gone first.
  http::Handler Chain() {
    auto inner = [this](http::ServerRequest& r, http::ResponseWriter& w) {
      auto info = std::make_shared<request::RequestInfo>();
      (void)request::RequestInfoFactory{}.NewRequestInfo(r, *info);
      (void)mapper_->Update(r, request::WithRequestInfo(*mapper_->Get(r), info));
      container_.Dispatch(r, w);
    };
    return request::WithRequestContext(inner, mapper_);
  }

  std::shared_ptr<request::RequestContextMapper> mapper_ = request::NewRequestContextMapper();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
  APIGroupVersion gv_;
  webservice::Container container_;
};

TEST_F(ServedTest, PythonStandardLibraryClient) {
  http::testing::TestServer server(Chain());
  ASSERT_TRUE(server.error.ok()) << server.error.ToString();
  // With standard error merged in, a Python traceback shows up in the failed comparison.
  std::string out = Shell("python3 testdata/rest_client.py " + server.addr + " 2>&1");
  EXPECT_EQ(out, "ok\n");
}

TEST_F(ServedTest, CurlPatchesAndWatches) {
  http::testing::TestServer server(Chain());
  ASSERT_TRUE(server.error.ok());
  std::string pods = server.Url("/api/v1/namespaces/default/pods");
  std::string out = Shell("curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' -d "
                        "'{\"metadata\":{\"name\":\"c\"},\"spec\":{\"containers\":[{\"name\":\"c\",\"image\":\"x\"}]}}' " +
                        pods);
  EXPECT_EQ(out, "201");
  out = Shell("curl -s -X PATCH -H 'Content-Type: application/json-patch+json' -d "
            "'[{\"op\":\"test\",\"path\":\"/metadata/name\",\"value\":\"other\"}]' -w ' %{http_code}' " +
            pods + "/c");
  // The patch's test operation expects the name "other" while the stored pod is called "c", so the
  // patch fails and is answered with 400.
  EXPECT_NE(out.find("\"reason\": \"BadRequest\""), std::string::npos) << out;  // curl gets pretty JSON
  EXPECT_TRUE(out.ends_with(" 400")) << out;
  out = Shell("curl -s -N " + server.Url("/api/v1/watch/namespaces/default/pods"));
  // Each event is written as one line, so the ADDED and DELETED events of the fixture give two
  // newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace unicorv::server::endpoints
