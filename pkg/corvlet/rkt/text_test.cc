// The back end's texts: global options, container IDs, names, unit files,
// journal lines, os-release and SELinux contexts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/testing/temp_dir.h"
#include "machinery/util/framer/io.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/rkt/rkt.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compares the results of the text functions with exact strings, so a change in order, spacing or
// wording shows up as a failure. The cases call the functions directly, without a Runtime or the
// fakes, and share no state, so they can run in any order. The os-release case alone touches the
// disk, under a temporary directory. This first case also fixes that a null and an empty
// configuration both give no options.
TEST(GlobalOptions, OrderAndConditions) {
  EXPECT_TRUE(BuildGlobalOptions(nullptr).empty());
  Config none;
  EXPECT_TRUE(BuildGlobalOptions(&none).empty());
  // The values follow the order of the struct's fields, not that of the output: "/d" is second
  // here, yet --dir comes last. "/bin/rkt" and "stage1" produce no option.
  Config all{"/bin/rkt", "/d", "stage1", true, "image", "/l", "/u", "/s"};
  EXPECT_THAT(BuildGlobalOptions(&all),
              ElementsAre("--debug=true", "--insecure-options=image", "--local-config=/l", "--user-config=/u",
                          "--system-config=/s", "--dir=/d"));
}

TEST(ContainerIDs, SplitAtExactlyOneColon) {
  struct Case {
    std::string id;
    bool ok;
    // "u:" is accepted with an empty app name, because the number of colons decides. The refused
    // cases leave uuid and app empty, as their message is checked instead.
    std::string uuid, app;
  } cases[] = {{"u:a", true, "u", "a"}, {"u:", true, "u", ""}, {"u:a:b", false}, {"ua", false}};
  for (const auto& c : cases) {
    auto r = ParseContainerID({"rkt", c.id});
    ASSERT_EQ(r.ok(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(r->uuid, c.uuid);
      EXPECT_EQ(r->appName, c.app);
    } else {
      EXPECT_EQ(r.status().message(),
                "rkt: cannot parse container ID for: {\"rkt\" \"" + c.id + "\"}, required format is [UUID:APPNAME]");
    }
  }
  EXPECT_EQ(BuildContainerID({"u", "a"}), (container::ContainerID{"rkt", "u:a"}));
}

TEST(ACNames, LowerCaseDigitsAndDashes) {
  // Capitals are lowered, and "_" and "." turn into dashes. Dashes at either end are then dropped,
  // which leaves nothing of "__".
  EXPECT_EQ(*ConvertToACName("Web_Server.1"), "web-server-1");
  EXPECT_EQ(*ConvertToACName("--x--"), "x");
  // An empty name is an error, never the end of the process.
  EXPECT_FALSE(ConvertToACName("__").ok());
}

TEST(RuntimePods, OneContainerPerSpecNamedByItsApp) {
  v1::Pod pod;
  pod.ObjectMeta.UID = "uid-1";
  pod.ObjectMeta.Name = "web-1";
  pod.ObjectMeta.Namespace = "default";
  pod.Spec.Containers.resize(2);
  pod.Spec.Containers[0].Name = "app";
  pod.Spec.Containers[0].Image = "busybox";
  // The listing reads the app name back, so the ID carries it, not the
  // container's own spelling.
  pod.Spec.Containers[1].Name = "Log_Tail";
  pod.Spec.Containers[1].Image = "reg.example/tail:1";
  auto rp = ApiPodToRuntimePod("u-1", pod);
  ASSERT_TRUE(rp.ok()) << rp.status().message();
  EXPECT_EQ(rp->ID, "uid-1");
  EXPECT_EQ(rp->Name, "web-1");
  EXPECT_EQ(rp->Namespace, "default");
  ASSERT_EQ(rp->Containers.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = *rp->Containers[i];
    EXPECT_EQ(c.Name, pod.Spec.Containers[i].Name);
    EXPECT_EQ(c.Image, pod.Spec.Containers[i].Image);
    EXPECT_EQ(c.Hash, container::HashContainerLegacy(pod.Spec.Containers[i]));
    // A pod's spec says nothing about running, so the state stays empty.
    EXPECT_TRUE(c.State.empty());
  }
  EXPECT_EQ(rp->Containers[0]->ID, (container::ContainerID{"rkt", "u-1:app"}));
  EXPECT_EQ(rp->Containers[1]->ID, (container::ContainerID{"rkt", "u-1:log-tail"}));
  EXPECT_TRUE(rp->Sandboxes.empty());

  // One name that cannot be converted fails the whole pod, although the first container is still
  // fine.
  pod.Spec.Containers[1].Name = "__";
  EXPECT_FALSE(ApiPodToRuntimePod("u-1", pod).ok());
}

TEST(Capabilities, ThirtyEightEachOnce) {
  auto caps = AllCapabilities();
  EXPECT_EQ(caps.size(), 38u);
  // A set drops duplicates, so an equal size shows that no name is repeated.
  EXPECT_EQ(std::set<std::string>(caps.begin(), caps.end()).size(), 38u);
  EXPECT_EQ(caps.front(), "CAP_CHOWN");
  EXPECT_EQ(caps.back(), "CAP_AUDIT_READ");
}

TEST(UnitNames, RoundTripAndMarkers) {
  EXPECT_EQ(MakePodServiceFileName("U"), "cvz_U.service");
  EXPECT_EQ(GetRktUUIDFromServiceFileName("cvz_U.service"), "U");
  // The prefix and the suffix are each removed only where present, so a foreign unit name gives a
  // result rather than an error.
  EXPECT_EQ(GetRktUUIDFromServiceFileName("other.service"), "other");
  EXPECT_EQ(GetRktUUIDFromServiceFileName("cvz_U"), "U");
  EXPECT_EQ(PodFinishedMarkCommand("/bin/touch", "/p", "U"), "/bin/touch /p/finished-U");
}

TEST(UnitText, SectionsInFirstUseOrderWithOneBlankLineBetween) {
  // Service comes back after Unit, so C joins A under the first heading. The order after the round
  // trip is A, C, B, which is why index 1 below is C.
  std::vector<UnitOption> o{{"Service", "A", "1"}, {"Unit", "B", "2"}, {"Service", "C", "3"}};
  EXPECT_EQ(SerializeUnit(o), "[Service]\nA=1\nC=3\n\n[Unit]\nB=2\n");
  auto back = ParseUnit(SerializeUnit(o));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].section, "Service");
  EXPECT_EQ((*back)[1].name, "C");
  // An assignment before any section is refused, and so is a heading without its closing bracket.
  EXPECT_FALSE(ParseUnit("A=1\n").ok());
  EXPECT_FALSE(ParseUnit("[Service\nA=1\n").ok());
}

TEST(JournalLines, RewrittenWithAndWithoutTimestamps) {
  machinery::util::framer::StringWriter plain, stamped;
  // The text is cut at the first "MESSAGE=", so a second one stays in the message. An empty
  // message still gives a line. The last two lines are dropped, the one with the bad time even
  // when no timestamps are asked for.
  std::vector<std::string> lines{
      "2017-09-01 10:20:30 +0000 UTC MESSAGE=hello",
      "2017-09-01 10:20:30.123456 +0200 CEST MESSAGE=a MESSAGE=b",
      "2017-09-01 10:20:30 +0000 UTC MESSAGE=",
      "no marker here",
      "yesterday MESSAGE=bad time",
  };
  v1::PodLogOptions o;
  ProcessLines(lines, o, plain);
  EXPECT_EQ(plain.str(), "hello\na MESSAGE=b\n\n");
  o.Timestamps = true;
  ProcessLines(lines, o, stamped);
  // The fraction of a second is dropped and the numeric offset kept: "+0200" becomes "+02:00", and
  // a zero offset becomes "Z".
  EXPECT_EQ(stamped.str(), "2017-09-01T10:20:30Z hello\n2017-09-01T10:20:30+02:00 a MESSAGE=b\n2017-09-01T10:20:30Z \n");
}

TEST(OSRelease, KeysAsWrittenAndLinesWithoutEqualsSkipped) {
  base::testing::TempDir tmp;
  auto p = tmp.Write("os-release", "ID=\"fedora\"\n\n  \nnonsense\nID=debian\nNAME=Debian GNU\n");
  auto m = GetOSReleaseInfo(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("ID"), "debian");
  EXPECT_EQ(m->at("NAME"), "Debian GNU");
  // The later ID replaced the earlier one, and the blank lines and "nonsense" added no key, so two
  // remain.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_FALSE(GetOSReleaseInfo(tmp.File("missing")).ok());
}

TEST(SELinuxContexts, OptionsReplaceTheirFields) {
  v1::SELinuxOptions o;
  o.Type = "svirt_t";
  o.Level = "s0:c1,c2";
  // User and role are unset in the options and keep their old values. The level has a colon of its
  // own, so the result has five parts where the input had four.
  EXPECT_EQ(*MergeSELinuxContext("system_u:object_r:var_t:s0", o), "system_u:object_r:svirt_t:s0:c1,c2");
  // A host without SELinux gives an empty label.
  auto bad = MergeSELinuxContext("", o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "malformated selinux context");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::rkt
