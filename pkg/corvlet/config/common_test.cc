/*
 * Feeds manifests through the two decoders with the file or URL defaults bound in, and checks the
 * resulting identity, the refusals and their texts. A decode has two results to look at: whether
 * the bytes held the expected kind, and the error. Most cases start from one small YAML pod and
 * splice a namespace or UID into its text. The last test uses very deep documents, where returning
 * at all is part of what is checked.
 */
#include "pkg/corvlet/config/common.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::config {
namespace {

// The nodeName is there to be overwritten: the defaults must bind the pod to their own node
// whatever the manifest says.
constexpr char kWeb[] = R"(apiVersion: v1
kind: Pod
metadata:
  name: web
  namespace: %s
spec:
  nodeName: elsewhere
  containers:
  - name: c
    image: busybox
)";

std::string Manifest(const std::string& ns) {
  std::string s = kWeb;
  // The namespace is pasted in as YAML source, so a caller that wants an empty one passes a pair
  // of quotes.
  s.replace(s.find("%s"), 2, ns);
  return s;
}

// Binds the defaults as a file source on node1. The path is captured by value, so the function may
// outlive the argument.
DefaultFunc File(const std::string& path) {
  return [path](api::Pod* p) { return ApplyDefaults(p, path, true, "node1"); };
}

TEST(CorvletStaticPod, DefaultsGiveTheNodesIdentity) {
  auto d = TryDecodeSinglePod(Manifest("\"\""), File("/m/web.yaml"));
  ASSERT_TRUE(d.parsed);
  ASSERT_TRUE(d.error.ok()) << d.error.message();
  const v1::Pod& p = d.value;
  EXPECT_EQ(p.ObjectMeta.Name, "web-node1");
  EXPECT_EQ(p.ObjectMeta.Namespace, "default");
  EXPECT_EQ(p.ObjectMeta.SelfLink, "/api/v1/namespaces/default/pods/web-node1");
  EXPECT_EQ(p.Spec.NodeName, "node1");
  EXPECT_EQ(p.Status.Phase, "Pending");
  // An MD5 digest in hex is 16 bytes times two digits.
  EXPECT_EQ(p.ObjectMeta.UID.size(), 32u);
  EXPECT_EQ(p.ObjectMeta.Annotations.at(types::kConfigHashAnnotationKey), p.ObjectMeta.UID);
  ASSERT_EQ(p.Spec.Tolerations.size(), 1u);
  EXPECT_EQ(p.Spec.Tolerations[0].Operator, "Exists");
  EXPECT_EQ(p.Spec.Tolerations[0].Effect, "NoExecute");
}

// Changes one input of the hash at a time: the same path and text give the same UID, while another
// path or another namespace in the text gives a new one.
TEST(CorvletStaticPod, UIDFollowsPathNodeAndContent) {
  auto a = TryDecodeSinglePod(Manifest("default"), File("/m/a.yaml"));
  auto again = TryDecodeSinglePod(Manifest("default"), File("/m/a.yaml"));
  auto b = TryDecodeSinglePod(Manifest("default"), File("/m/b.yaml"));
  auto other_ns = TryDecodeSinglePod(Manifest("other"), File("/m/a.yaml"));
  auto url = TryDecodeSinglePod(Manifest("default"), [](api::Pod* p) {
    return ApplyDefaults(p, "https://h/p", false, "node1");
  });
  ASSERT_TRUE(a.error.ok() && b.error.ok() && url.error.ok() && other_ns.error.ok());
  EXPECT_EQ(a.value.ObjectMeta.UID, again.value.ObjectMeta.UID);
  EXPECT_NE(a.value.ObjectMeta.UID, b.value.ObjectMeta.UID);
  EXPECT_NE(a.value.ObjectMeta.UID, other_ns.value.ObjectMeta.UID);
  EXPECT_TRUE(url.value.Spec.Tolerations.empty());  // only file pods tolerate NoExecute
}

TEST(CorvletStaticPod, ManifestUIDStays) {
  std::string m = Manifest("default");
  // 11 is the length of "  name: web"; the uid line goes in below it at the same indentation, so
  // it lands in metadata.
  m.replace(m.find("  name: web"), 11, "  name: web\n  uid: fixed-uid");
  auto d = TryDecodeSinglePod(m, File("/m/a.yaml"));
  ASSERT_TRUE(d.error.ok()) << d.error.message();
  EXPECT_EQ(d.value.ObjectMeta.UID, "fixed-uid");
  // The hash annotation follows the UID even when the manifest chose it and nothing was hashed.
  EXPECT_EQ(d.value.ObjectMeta.Annotations.at(types::kConfigHashAnnotationKey), "fixed-uid");
}

// The UID names the pod's directories on the node: one that is not a single
// path element would put them elsewhere.
TEST(CorvletStaticPod, ManifestUIDMustBeOnePathElement) {
  // Besides the dots and slashes, "a%2fb" is refused because a path segment name may not contain a
  // percent sign either.
  for (const char* uid : {"..", ".", "../../etc", "a/b", "a%2fb"}) {
    std::string m = Manifest("default");
    m.replace(m.find("  name: web"), 11, std::string("  name: web\n  uid: \"") + uid + "\"");
    auto d = TryDecodeSinglePod(m, File("/m/a.yaml"));
    // The document is a pod, so it counts as parsed; the UID is refused by the validation after
    // that.
    EXPECT_TRUE(d.parsed) << uid;
    EXPECT_TRUE(d.error.message().starts_with("invalid pod: [metadata.uid: Invalid value: ")) << uid << ": "
                                                                                                << d.error.message();
  }
}

// At most one of the two flags is true in each row, so a caller can tell from them which form a
// document has. Both are false for text that does not decode and for other kinds such as a
// Service.
TEST(CorvletStaticPod, DecodeOutcomes) {
  struct Case {
    const char* what;
    std::string data;
    bool single_parsed, list_parsed;
    std::string error_prefix;  // of the single decoder's error when parsed
  } cases[] = {
      {"garbage", "{not yaml", false, false, ""},
      {"no name", "apiVersion: v1\nkind: Pod\nspec:\n  containers:\n  - name: c\n    image: i\n", true, false,
       "invalid pod: "},
      {"a list", R"({"apiVersion":"v1","kind":"PodList","items":[]})", false, true, ""},
      {"a YAML list", "apiVersion: v1\nkind: PodList\nitems:\n- metadata:\n    name: a\n  spec:\n    containers:\n    - name: c\n      image: i\n",
       false, true, ""},
      {"a service", R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"}})", false, false, ""},
      // A member of the wrong type is no manifest: taking the rest would
      // run the container without the command it names.
      {"a command as a string",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a"},"spec":{"containers":[{"name":"c","image":"i","command":"sh -c x"}]}})",
       false, false, ""},
      {"a name as a number",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":5},"spec":{"containers":[{"name":"c","image":"i"}]}})",
       false, false, ""},
  };
  for (const auto& c : cases) {
    auto single = TryDecodeSinglePod(c.data, File("/m/x"));
    EXPECT_EQ(single.parsed, c.single_parsed) << c.what;
    // The prefix is compared only for documents the single decoder recognised; the other rows
    // leave it empty.
    if (single.parsed) {
      EXPECT_TRUE(single.error.message().starts_with(c.error_prefix)) << single.error.message();
    }
    EXPECT_EQ(TryDecodePodList(c.data, File("/m/x")).parsed, c.list_parsed) << c.what;
  }
}

// The refusal names every field error of the pod as a list, one error too.
TEST(CorvletStaticPod, RefusalListsEveryFieldError) {
  struct Case {
    const char* containers;
    std::string want;
  } cases[] = {
      {R"([{"name":"c"}])", "invalid pod: [spec.containers[0].image: Required value]"},
      {R"([{"name":"c"},{"name":"d"}])",
       "invalid pod: [spec.containers[0].image: Required value spec.containers[1].image: Required value]"},
  };
  for (const auto& c : cases) {
    std::string pod = std::string(R"({"metadata":{"name":"a"},"spec":{"containers":)") + c.containers + "}}";
    // Dropping the leading brace with substr(1) lets apiVersion and kind be put in front of the
    // same pod text. The list below takes that text unchanged, as its items need no kind of their
    // own.
    auto single = TryDecodeSinglePod(R"({"apiVersion":"v1","kind":"Pod",)" + pod.substr(1), File("/m/x"));
    EXPECT_TRUE(single.parsed);
    EXPECT_EQ(single.error.message(), c.want);
    auto list = TryDecodePodList(R"({"apiVersion":"v1","kind":"PodList","items":[)" + pod + "]}", File("/m/x"));
    EXPECT_TRUE(list.parsed);
    EXPECT_EQ(list.error.message(), c.want);
  }
}

// The good pod decodes alone, so the failure of the second list comes from the pod with no
// containers, even though a valid one precedes it.
TEST(CorvletStaticPod, ListFailsWholeOnOneBadItem) {
  std::string good = R"({"metadata":{"name":"a"},"spec":{"containers":[{"name":"c","image":"i"}]}})";
  std::string bad = R"({"metadata":{"name":"b"},"spec":{"containers":[]}})";
  auto ok = TryDecodePodList(R"({"apiVersion":"v1","kind":"PodList","items":[)" + good + "]}", File("/m/x"));
  ASSERT_TRUE(ok.error.ok()) << ok.error.message();
  ASSERT_EQ(ok.value.Items.size(), 1u);
  auto d = TryDecodePodList(R"({"apiVersion":"v1","kind":"PodList","items":[)" + good + "," + bad + "]}",
                            File("/m/x"));
  EXPECT_TRUE(d.parsed);
  EXPECT_TRUE(d.error.message().starts_with("invalid pod: ")) << d.error.message();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config

namespace unicorv::pkg::corvlet::config {
namespace {

std::string Repeat(std::string_view piece, size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) s.append(piece);
  return s;
}

// Deeply nested documents of every shape the decoders read are refused
// with an error; none may take the process down.
TEST(CorvletStaticPod, DeepNestingIsRefused) {
  // At this depth a decoder that recursed without a limit would exhaust the stack and end the test
  // process, not just fail an expectation.
  const size_t n = 1'000'000;
  const std::string docs[] = {
      Repeat("[", n),
      Repeat("{\"a\":", n),
      "{\"apiVersion\":\"v1\",\"kind\":\"Pod\",\"metadata\":{\"name\":\"x\",\"labels\":" + Repeat("[", n) + "}}",
      "{\"apiVersion\":\"v1\",\"kind\":\"PodList\",\"items\":" + Repeat("[", n),
      Repeat("- ", n) + "x\n",
      Repeat("a:\n ", 100'000),
      "apiVersion: v1\nkind: Pod\nmetadata:\n  name: x\n  labels: " + Repeat("{a: ", n) + "\n",
  };
  for (const auto& doc : docs) {
    auto one = TryDecodeSinglePod(doc, File("/m/deep.yaml"));
    // Either outcome counts as a refusal: not recognised as a pod, or recognised and then rejected
    // with an error. The text is cut to 40 characters to keep a failure message readable.
    EXPECT_FALSE(one.parsed && one.error.ok()) << doc.substr(0, 40);
    auto list = TryDecodePodList(doc, File("/m/deep.yaml"));
    EXPECT_FALSE(list.parsed && list.error.ok()) << doc.substr(0, 40);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config
