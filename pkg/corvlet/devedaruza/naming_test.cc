/*
 * Checks the name codec, the conflict recovery, the label and annotation mapping, the small
 * conversion helpers and the conversion of older names and labels. No engine is needed: the
 * recovery runs against FakeDockerClient, which records the calls it gets and returns injected
 * errors. The parse, user and legacy tests are tables, with SCOPED_TRACE or the streamed name
 * telling which row failed.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/corvlet/devedaruza/convert.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"
#include "pkg/corvlet/devedaruza/naming.h"
#include "pkg/corvlet/devedaruza/security.h"
#include "machinery/util/rand/rand.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

TEST(Names, SandboxAndContainerNamesRoundTrip) {
  rt::PodSandboxConfig s;
  s.mutable_metadata()->set_name("web");
  s.mutable_metadata()->set_namespace_("default");
  s.mutable_metadata()->set_uid("U");
  rt::ContainerConfig c;
  c.mutable_metadata()->set_name("app");
  c.mutable_metadata()->set_attempt(2);
  // The sandbox's attempt was never set, so protobuf's default of 0 ends its name; the container's
  // name ends in its own attempt, 2.
  EXPECT_EQ(MakeSandboxName(s), "cvz_POD_web_default_U_0");
  EXPECT_EQ(MakeContainerName(s, c), "cvz_app_web_default_U_2");
  auto r = RandomizeName(MakeContainerName(s, c));
  ASSERT_EQ(r.size(), std::string("cvz_app_web_default_U_2_").size() + 8);
  EXPECT_EQ(ParseContainerName(r)->name(), "app");
  EXPECT_EQ(ParseContainerName(r)->attempt(), 2u);
  // The suffix is a draw of the process-wide source.
  machinery::util::rand::Seed(7);
  const std::string drawn = RandomizeName("n");
  // Seeding again with the same value makes the next draw repeat the one inside RandomizeName,
  // which works only while that function draws exactly once.
  machinery::util::rand::Seed(7);
  EXPECT_EQ(drawn, fmt::format("n_{:08x}", machinery::util::rand::Intn(int64_t{1} << 32)));
}

// The successful rows must all yield the same metadata, so the leading slash and the random suffix
// are shown to change nothing.
TEST(Names, ParseTable) {
  struct Case {
    std::string name;
    std::string error;  // "" for success
  } cases[] = {
      {"/cvz_POD_web_default_U_3", ""},
      {"cvz_POD_web_default_U_3", ""},
      {"cvz_POD_web_default_U_3_0a1b2c3d", ""},
      {"/nginx", "failed to parse the sandbox name: \"nginx\""},
      {"abc_POD_web_default_U_3", "container is not managed by corvane: \"abc_POD_web_default_U_3\""},
      {"cvz_POD_web_default_U_x", "failed to parse the sandbox name \"cvz_POD_web_default_U_x\": "},
      {"cvz_POD_web_default_U_-1", "failed to parse the sandbox name \"cvz_POD_web_default_U_-1\": "},
      {"cvz_POD_web_default_U_4294967296", "failed to parse the sandbox name \"cvz_POD_web_default_U_4294967296\": "},
      {"cvz_POD_we_b_default_U_3", "failed to parse the sandbox name \"cvz_POD_we_b_default_U_3\": "},  // "_" in a value
  };
  for (const auto& c : cases) {
    auto m = ParseSandboxName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.status().ToString();
      EXPECT_EQ(m->name(), "web");
      EXPECT_EQ(m->namespace_(), "default");
      EXPECT_EQ(m->uid(), "U");
      EXPECT_EQ(m->attempt(), 3u);
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      // Only the start of the message is compared, because the rows for a bad attempt leave out
      // the number parser's own text after the colon.
      EXPECT_EQ(m.status().message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
  // A sandbox name also has the six fields, so the container parser accepts it and returns the
  // second one, "POD".
  EXPECT_EQ(ParseContainerName("cvz_POD_web_default_U_3")->name(), "POD");
}

// Walks the four outcomes: no conflict, holder removed, holder gone, and removal failed.
// ClearCalls between them keeps each AssertCalls to its own step.
TEST(Names, ConflictRecovery) {
  libdocker::FakeDockerClient e;
  libdocker::EngineContainerCreateConfig cc;
  cc.Name = "cvz_app_web_default_U_0";
  cc.Config = libdocker::EngineConfig{};
  // Not a conflict: nothing removed.
  auto plain = RecoverFromCreationConflictIfNeeded(e, {}, cc, base::UnknownError("boom"));
  EXPECT_EQ(plain.status().message(), "boom");
  EXPECT_TRUE(e.AssertCalls({}).ok());
  // The holder is removed, and the first error stands: its id as the
  // engine writes it (quoted) and as older engines did.
  base::Status conflict = base::UnknownError(
      "Error response from daemon: Conflict. The container name \"/x\" is already in use by container abc123. You have to remove it");
  for (const char* text : {"Error response from daemon: Conflict. The container name \"/x\" is already in use by "
                           "container \"abc123\". You have to remove (or rename) that container to be able to reuse "
                           "that name.",
                           "Error response from daemon: Conflict. The container name \"/x\" is already in use by "
                           "container abc123. You have to remove it"}) {
    e.ClearCalls();
    auto removed = RecoverFromCreationConflictIfNeeded(e, {}, cc, base::UnknownError(text));
    EXPECT_EQ(removed.status().message(), text);
    EXPECT_TRUE(e.AssertCalls({"remove"}).ok()) << text;
  }
  e.ClearCalls();
  // The removal fails with not-found, the one error that leads on to a second create.
  e.InjectError("remove", base::Status(libdocker::kErrContainerNotFound, "Error: No such container: abc123"));
  auto again = RecoverFromCreationConflictIfNeeded(e, {}, cc, conflict);
  // The engine no longer finds the holder: one create under a randomized name.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(e.AssertCalls({"remove", "create"}).ok());
  // The new name is written into cc itself, and its seventh field does not stop it from parsing.
  EXPECT_TRUE(cc.Name.starts_with("cvz_app_web_default_U_0_"));
  EXPECT_EQ(ParseContainerName(cc.Name)->name(), "app");
  e.ClearCalls();
  // Any other removal failure must not lead to a create: the caller gets the conflict, not "busy".
  e.InjectError("remove", base::UnknownError("busy"));
  EXPECT_EQ(RecoverFromCreationConflictIfNeeded(e, {}, cc, conflict).status().message(), conflict.message());
  EXPECT_TRUE(e.AssertCalls({"remove"}).ok());
}

// An entry without names is refused with the whole entry, field by field.
TEST(Names, EntryWithoutNamesIsRefusedWithItsFields) {
  libdocker::EngineContainerSummary c;
  c.Id = "c1";
  c.Image = "app:1";
  c.Labels = {{"k", "v"}};
  c.Status = "Up 2 minutes";
  // Unset strings print as nothing after their colon, the unset size as <nil>, so the text also
  // fixes the field order.
  const std::string fields =
      "{Id:c1 Names:[] Image:app:1 ImageID: Command: Created:0 Labels:map[k:v] State: Status:Up 2 minutes SizeRw:<nil>}";
  EXPECT_EQ(ToRuntimeAPIContainer(c).status().message(), "unexpected empty container name: " + fields);
  EXPECT_EQ(ContainerToRuntimeAPISandbox(c).status().message(), "unexpected empty sandbox name: " + fields);
}

// Labels and annotations share one map in the engine; the "annotation." prefix tells them apart on
// the way back.
TEST(Labels, LabelsAndAnnotationsRoundTrip) {
  google::protobuf::Map<std::string, std::string> labels, annotations;
  labels["app"] = "web";
  labels["annotation.x"] = "y";  // a label that looks like an annotation comes back as one
  // This key is one the runtime keeps for itself, so the caller's value must not come back: the
  // expected labels hold only "app".
  labels[kSandboxIDLabelKey] = "spoof";
  annotations["note"] = "x";
  Labels engine = MakeLabels(labels, annotations);
  EXPECT_EQ(engine.at("annotation.note"), "x");
  // Marked as a sandbox, the entry loses its container name label in ExtractLabels; marked as a
  // container further down it keeps it.
  engine[kContainerTypeLabelKey] = kContainerTypeLabelSandbox;
  engine[kContainerNameLabel] = "POD";
  auto [l, a] = ExtractLabels(engine);
  EXPECT_EQ(l, (Labels{{"app", "web"}}));
  EXPECT_EQ(a, (Labels{{"note", "x"}, {"x", "y"}}));
  engine[kContainerTypeLabelKey] = kContainerTypeLabelContainer;
  EXPECT_EQ(ExtractLabels(engine).first.count(kContainerNameLabel), 1u);  // a workload's name label survives
}

TEST(Helpers, BindsPortsUsersAndSeparators) {
  google::protobuf::RepeatedPtrField<rt::Mount> mounts;
  auto* m = mounts.Add();
  m->set_host_path("/h");
  m->set_container_path("/c");
  m->set_readonly(true);
  m->set_selinux_relabel(true);
  auto* w = mounts.Add();
  w->set_host_path("/h2");
  w->set_container_path("/c2");
  w->set_selinux_relabel(true);
  // Options are joined by a comma: read-only with relabelling gives "ro,Z", relabelling alone "Z".
  EXPECT_EQ(*GenerateMountBindings(mounts), (std::vector<std::string>{"/h:/c:ro,Z", "/h2:/c2:Z"}));
  // A colon separates the parts of a binding, so a path holding one would be read as extra parts;
  // the whole list is refused, not just that mount.
  w->set_host_path("/h:evil");
  auto refused = GenerateMountBindings(mounts);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("holds ':'"), std::string::npos);

  google::protobuf::RepeatedPtrField<rt::PortMapping> pms;
  // All three map container port 80. Two host ports give two bindings under one exposed port, and
  // host port 0 gives none.
  for (int hp : {8080, 8081, 0}) {
    auto* p = pms.Add();
    p->set_container_port(80);
    p->set_host_port(hp);
  }
  std::map<std::string, libdocker::EmptyObject> exposed;
  std::map<std::string, std::vector<libdocker::EnginePortBinding>> bindings;
  MakePortsAndBindings(pms, exposed, bindings);
  EXPECT_EQ(exposed.size(), 1u);
  ASSERT_EQ(bindings["80/tcp"].size(), 2u);
  EXPECT_EQ(bindings["80/tcp"][1].HostPort, "8081");

  struct UserCase {
    std::string image_user;
    std::optional<int64_t> uid;
    std::string name;
  };
  // The part before ":" is taken, and becomes a uid when it is a whole signed 64-bit number,
  // otherwise a name. The limit is 9223372036854775807, so one more than that comes back as text.
  for (const auto& c : std::vector<UserCase>{
           {"1000:1000", 1000, ""},
           {"nobody:nogroup", std::nullopt, "nobody"},
           {"", std::nullopt, ""},
           {":0", std::nullopt, ""},
           {"-1", -1, ""},
           {"+1000", 1000, ""},
           {"9223372036854775808", std::nullopt, "9223372036854775808"},  // past 64 bits
           {"1000x", std::nullopt, "1000x"},
           {"+", std::nullopt, "+"},
       }) {
    SCOPED_TRACE(c.image_user);
    auto [uid, name] = GetUserFromImageUser(c.image_user);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(name, c.name);
  }
  // The separator changes at version 1.23: a colon before it, an equals sign from then on.
  EXPECT_EQ(GetSecurityOptSeparator(*ParseSemVer("1.22.0")), ':');
  EXPECT_EQ(GetSecurityOptSeparator(*ParseSemVer("1.23.0")), '=');
  EXPECT_EQ(TransformStartContainerError(base::UnknownError(
                R"(oci runtime error: exec: \\\"nope\\\": executable file not found in $PATH)")).message(),
            "executable not found in $PATH");
}

// A container of the older scheme gets the current name (its restart count
// as the attempt), its six older labels as annotations, and the type label
// that makes the lists take it as a sandbox or a container.
TEST(Names, LegacyNamesAndLabelsConvert) {
  using Labels = std::map<std::string, std::string>;
  // Six of these keys must come back with the "annotation." prefix; the pod name and "team" must
  // stay plain labels.
  const Labels older{{"io.corvane.container.hash", "1f"},
                     {"io.corvane.container.restartCount", "2"},
                     {"io.corvane.container.terminationMessagePath", "/dev/termination-log"},
                     {"io.corvane.container.terminationMessagePolicy", "File"},
                     {"io.corvane.container.preStopHandler", "{}"},
                     {"io.corvane.container.ports", "[]"},
                     {"io.corvane.pod.name", "web"},
                     {"team", "a"}};
  const Labels converted{{"annotation.io.corvane.container.hash", "1f"},
                         {"annotation.io.corvane.container.restartCount", "2"},
                         {"annotation.io.corvane.container.terminationMessagePath", "/dev/termination-log"},
                         {"annotation.io.corvane.container.terminationMessagePolicy", "File"},
                         {"annotation.io.corvane.container.preStopHandler", "{}"},
                         {"annotation.io.corvane.container.ports", "[]"},
                         {"io.corvane.pod.name", "web"},
                         {"team", "a"}};
  // Takes the map by value, so converted itself is not changed and can serve both rows.
  auto plus = [](Labels l, const char* type) {
    l[kContainerTypeLabelKey] = type;
    return l;
  };
  // In the first row "app.1f" loses the hash after the dot, and the attempt is 2 from the restart
  // count label, not the 7 in the old name. Without that label the attempt field stays empty.
  struct Case {
    const char* what;
    std::vector<std::string> names;
    Labels labels;
    std::string error;  // empty: converted to `name` and `want`
    std::string name;
    Labels want;
  } cases[] = {
      {"an application container", {"/cvz_app.1f_web_default_U_7", "/other"}, older, "", "cvz_app_web_default_U_2",
       plus(converted, "container")},
      {"the pod's sandbox", {"/cvz_POD.aa_web_default_U_7"}, older, "", "cvz_POD_web_default_U_2",
       plus(converted, "podsandbox")},
      {"no restart count", {"/cvz_app_web_default_U_7"}, {}, "", "cvz_app_web_default_U_",
       {{kContainerTypeLabelKey, "container"}}},
      {"no name", {}, older, "unexpected empty name"},
      {"another scheme's name", {"/nginx"}, older, "failed to parse Docker container name \"nginx\" into parts"},
      {"an empty pod name", {"/cvz_app__default_U_7"}, older, "failed to parse the pod full name \"_default\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names = c.names;
    Labels labels = c.labels;
    base::Status st = ConvertLegacyNameAndLabels(names, labels);
    if (!c.error.empty()) {
      EXPECT_EQ(st.message(), c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    // A single name is left: the "/other" alias of the first row is dropped.
    EXPECT_EQ(names, std::vector<std::string>{c.name});
    EXPECT_EQ(labels, c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
