#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

constexpr char kImage[] = "registry.test/pause:3.0";
// "user:secret"
constexpr char kAuth[] = R"({"auth": "dXNlcjpzZWNyZXQ="})";

// A sandbox image of a private registry is pulled with the node's
// credentials, from either credential file form, in any of the directories.
TEST(SandboxImage, PulledWithTheNodesRegistryCredentials) {
  struct Case {
    const char* name;
    const char* file;  // in the second directory; none: no credentials
    std::string content;
    bool pulled;
    bool warned;  // a failed pull names the credentials that could not be loaded
  } cases[] = {
      {"config.json", "config.json", std::string(R"({"auths": {"registry.test": )") + kAuth + "}}", true, false},
      {"legacy file", ".dockercfg", std::string(R"({"registry.test": )") + kAuth + "}", true, false},
      {"another registry's", "config.json", std::string(R"({"auths": {"other.test": )") + kAuth + "}}", false, false},
      {"unreadable file", "config.json", "{not json", false, true},
      {"none", nullptr, "", false, true},
  };
  const std::string warning = std::string("Couldn't load Docker cofig. If sandbox image \"") + kImage +
                              "\" is in a private registry, this will cause further errors. Error: couldn't find valid "
                              ".dockercfg after checking in ";
  for (const auto& c : cases) {
    base::testing::TempDir dir;
    std::vector<std::string> dirs{dir.File("root/.docker"), dir.File("home/.docker")};
    for (const auto& d : dirs) std::filesystem::create_directories(d);
    if (c.file) std::ofstream(dirs[1] + "/" + c.file) << c.content;
    libdocker::FakeDockerClient engine;
    engine.MakeImagesPrivate({{.Id = kImage}}, {.Username = "user", .Password = "secret"});
    base::testing::LogCapture logs;
    base::Status st = EnsureSandboxImageExists(engine, {}, kImage, dirs);
    EXPECT_EQ(st.ok(), c.pulled) << c.name << ": " << st.message();
    bool warned = false;
    for (const auto& l : logs.Lines()) warned |= l.starts_with(warning);
    EXPECT_EQ(warned, c.warned) << c.name << ": " << ::testing::PrintToString(logs.Lines());
    if (!c.pulled) EXPECT_NE(st.message().find("unable to pull sandbox image"), std::string::npos) << c.name;
    EXPECT_EQ(engine.InspectImageByRef({}, kImage).ok(), c.pulled) << c.name;
  }
}

TEST(SandboxImage, PresentOrUninspectableIsNotPulled) {
  base::testing::TempDir dir;
  libdocker::FakeDockerClient engine;
  engine.InjectImageInspects({{.Id = kImage}});
  ASSERT_TRUE(EnsureSandboxImageExists(engine, {}, kImage, {dir.path()}).ok());
  EXPECT_TRUE(engine.AssertCalls({"inspect_image"}).ok());

  engine.ClearCalls();
  engine.InjectError("inspect_image", base::Unavailable("engine down"));
  base::Status st = EnsureSandboxImageExists(engine, {}, "other.test/pause", {dir.path()});
  EXPECT_NE(st.message().find("failed to inspect sandbox image"), std::string::npos) << st.message();
  EXPECT_TRUE(engine.AssertCalls({"inspect_image"}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
