/*
 * Checks the v1 defaulting rules along two routes. Most record kinds go through a table that
 * decodes JSON, runs the scheme's defaulting on the object and compares the re-encoded text in
 * full, so a field wrongly added, dropped or changed fails the row. The remaining tests call the
 * rules and the image name parser directly, where a single field, an error or a later change to
 * the object is what matters. The table rows share one scheme, built on first use and only read
 * afterwards.
 */
#include "pkg/api/v1/defaults.h"

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/object.h"
#include "pkg/api/v1/register.h"

namespace unicorv::pkg::api::v1 {
namespace {

namespace reflect = machinery::reflect;
namespace runtime = machinery::runtime;

// The static local is initialised on the first call and reused by later ones, so registration runs
// once per process. The scheme is held by pointer and not deleted, which leaves no destructor to
// run at exit while something might still use it.
const runtime::Scheme& V1Scheme() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    // EXPECT is needed here because ASSERT does a plain return, which does not compile in a lambda
    // that returns a pointer. If registration fails, the failure is recorded and the scheme is
    // still handed out, so the rows that follow may fail as well.
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// Decodes `in` as a T, defaults it through the scheme's table and encodes it.
template <typename T>
std::string Defaulted(const std::string& in) {
  // A fresh value for each call keeps rows independent: a field filled by one row cannot look like
  // a set value in the next.
  T v;
  auto st = reflect::FromJson(in, &v);
  // A decode error comes back as the result text, so it appears in the comparison of the row that
  // caused it. It cannot pass by accident, since the expected texts all start with a brace.
  if (!st.ok()) return "decode: " + std::string(st.message());
  // The scheme works on the type-erased Object, so the record is moved into it and v must not be
  // read after this line.
  runtime::Object obj = runtime::Object::From(std::move(v));
  // Defaulting edits the object in place. A kind with no walker must pass through unchanged, which
  // the Event row checks.
  V1Scheme().Default(&obj);
  // As<T> names the same type the object was made from a few lines up, which is why the result is
  // dereferenced without a check.
  auto out = reflect::ToJson(*obj.As<T>());
  return out.ok() ? *out : "encode failed";
}

// Holding the instantiated Defaulted function in each row lets a single table mix record kinds,
// since every instantiation has the same string-to-string signature.
struct Case {
  const char* name;
  std::function<std::string(const std::string&)> run;
  const char* in;
  // The complete encoded text, including field order and members the encoder writes for unset
  // values, such as a null creationTimestamp. Adding a member to a record can therefore change
  // rows that have nothing to do with its defaults.
  const char* want;
};

// Rows pair a filled value with a kept one. With limits of cpu 1 and memory 1Gi and a cpu request
// of 500m, a pod keeps 500m and gains a memory request of 1Gi; a pod template with limits alone
// gains no requests. A controller's missing replicas become 1, but an explicit 0 stays. Template
// labels fill the controller's labels and selector, yet a selector already set is kept while the
// labels are still filled.
TEST(Defaults, ObjectsThroughTheScheme) {
  // Quantities round up to the next milli-unit: 1.5m becomes 2m and 100u becomes 1m. The node row
  // expects 2m in allocatable too, so the copy must follow the rounding. For the Container limit
  // range, default takes memory 1Gi from max; defaultRequest then takes memory from default, not
  // the 100Mi in min, and only cpu, absent from default, comes from min as 100m. The order
  // default, then defaultRequest from default, then from min gives this result; the Pod item gains
  // nothing.
  const Case cases[] = {
      {"pod: containers, init containers, host network ports, requests from limits", Defaulted<Pod>,
       R"({"spec":{"hostNetwork":true,"initContainers":[{"name":"i","image":"app:latest"}],)"
       R"("containers":[{"name":"c","image":"app","ports":[{"containerPort":8080}],)"
       R"("resources":{"limits":{"cpu":"1","memory":"1Gi"},"requests":{"cpu":"500m"}}}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"initContainers":[{"name":"i","image":"app:latest",)"
       R"("resources":{},"terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File",)"
       R"("imagePullPolicy":"Always"}],"containers":[{"name":"c","image":"app","ports":[{"hostPort":8080,)"
       R"("containerPort":8080,"protocol":"TCP"}],"resources":{"limits":{"cpu":"1","memory":"1Gi"},)"
       R"("requests":{"cpu":"500m","memory":"1Gi"}},"terminationMessagePath":"/dev/termination-log",)"
       R"("terminationMessagePolicy":"File","imagePullPolicy":"Always"}],"restartPolicy":"Always",)"
       R"("terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst","hostNetwork":true,"securityContext":{},)"
       R"("schedulerName":"default-scheduler"},"status":{}})"},
      {"pod: volumes, probes, env field refs", Defaulted<Pod>,
       R"({"spec":{"volumes":[{"name":"v"},{"name":"d","downwardAPI":{"items":[{"path":"p","fieldRef":)"
       R"({"fieldPath":"metadata.name"}}]}},{"name":"r","rbd":{"monitors":["m"],"image":"i"}},)"
       R"({"name":"s","secret":{"secretName":"x","defaultMode":256}}],"containers":[{"name":"c","image":"a:1.0",)"
       R"("imagePullPolicy":"Never","env":[{"name":"E","valueFrom":{"fieldRef":{"fieldPath":"status.podIP"}}}],)"
       R"("livenessProbe":{"httpGet":{"port":80},"periodSeconds":5}}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"volumes":[{"name":"v","emptyDir":{}},{"name":"d",)"
       R"("downwardAPI":{"items":[{"path":"p","fieldRef":{"apiVersion":"v1","fieldPath":"metadata.name"}}],)"
       R"("defaultMode":420}},{"name":"r","rbd":{"monitors":["m"],"image":"i","pool":"rbd","user":"admin",)"
       R"("keyring":"/etc/ceph/keyring"}},{"name":"s","secret":{"secretName":"x","defaultMode":256}}],)"
       R"("containers":[{"name":"c","image":"a:1.0","env":[{"name":"E","valueFrom":{"fieldRef":{"apiVersion":"v1",)"
       R"("fieldPath":"status.podIP"}}}],"resources":{},"livenessProbe":{"httpGet":{"path":"/","port":80,)"
       R"("scheme":"HTTP"},"timeoutSeconds":1,"periodSeconds":5,"successThreshold":1,"failureThreshold":3},)"
       R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File",)"
       R"("imagePullPolicy":"Never"}],"restartPolicy":"Always","terminationGracePeriodSeconds":30,)"
       R"("dnsPolicy":"ClusterFirst","securityContext":{},"schedulerName":"default-scheduler"},"status":{}})"},
      {"pod template keeps absent requests", Defaulted<PodTemplate>,
       R"({"template":{"spec":{"containers":[{"name":"c","image":"a","resources":{"limits":{"cpu":"1"}}}]}}})",
       R"({"metadata":{"creationTimestamp":null},"template":{"metadata":{"creationTimestamp":null},"spec":)"
       R"({"containers":[{"name":"c","image":"a","resources":{"limits":{"cpu":"1"}},)"
       R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File",)"
       R"("imagePullPolicy":"Always"}],"restartPolicy":"Always","terminationGracePeriodSeconds":30,)"
       R"("dnsPolicy":"ClusterFirst","securityContext":{},"schedulerName":"default-scheduler"}}})"},
      {"replication controller takes template labels", Defaulted<ReplicationController>,
       R"({"spec":{"template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[]}}}})",
       R"({"metadata":{"creationTimestamp":null,"labels":{"app":"x"}},"spec":{"replicas":1,"selector":{"app":"x"},)"
       R"("template":{"metadata":{"creationTimestamp":null,"labels":{"app":"x"}},"spec":{"containers":[],)"
       R"("restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",)"
       R"("securityContext":{},"schedulerName":"default-scheduler"}}},"status":{"replicas":0}})"},
      {"pod: config map, projected, iSCSI, Azure disk and ScaleIO volumes; lifecycle hooks", Defaulted<Pod>,
       R"({"spec":{"volumes":[{"name":"cm","configMap":{"name":"c"}},{"name":"p","projected":{"sources":)"
       R"([{"downwardAPI":{"items":[{"path":"n","fieldRef":{"fieldPath":"metadata.name"}}]}},)"
       R"({"configMap":{"name":"c"}}]}},{"name":"i","iscsi":{"targetPortal":"t:3260","iqn":"q","lun":0}},)"
       R"({"name":"az","azureDisk":{"diskName":"d","diskURI":"u"}},)"
       R"({"name":"s","scaleIO":{"gateway":"g","system":"s","secretRef":{"name":"x"}}}],)"
       R"("containers":[{"name":"c","image":"a:1","lifecycle":{"postStart":{"httpGet":{"port":80}},)"
       R"("preStop":{"exec":{"command":["x"]}}}}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"volumes":[{"name":"cm","configMap":{"name":"c",)"
       R"("defaultMode":420}},{"name":"p","projected":{"sources":[{"downwardAPI":{"items":[{"path":"n","fieldRef":)"
       R"({"apiVersion":"v1","fieldPath":"metadata.name"}}]}},{"configMap":{"name":"c"}}],"defaultMode":420}},)"
       R"({"name":"i","iscsi":{"targetPortal":"t:3260","iqn":"q","lun":0,"iscsiInterface":"default"}},{"name":"az",)"
       R"("azureDisk":{"diskName":"d","diskURI":"u","cachingMode":"ReadWrite","fsType":"ext4","readOnly":false,)"
       R"("kind":"Shared"}},{"name":"s","scaleIO":{"gateway":"g","system":"s","secretRef":{"name":"x"},)"
       R"("protectionDomain":"default","storagePool":"default","storageMode":"ThinProvisioned","fsType":"xfs"}}],)"
       R"("containers":[{"name":"c","image":"a:1","resources":{},"lifecycle":{"postStart":{"httpGet":{"path":"/",)"
       R"("port":80,"scheme":"HTTP"}},"preStop":{"exec":{"command":["x"]}}},)"
       R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File",)"
       R"("imagePullPolicy":"IfNotPresent"}],"restartPolicy":"Always","terminationGracePeriodSeconds":30,)"
       R"("dnsPolicy":"ClusterFirst","securityContext":{},"schedulerName":"default-scheduler"},"status":{}})"},
      {"replication controller keeps its own selector", Defaulted<ReplicationController>,
       R"({"spec":{"selector":{"app":"y"},"template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[]}}}})",
       R"({"metadata":{"creationTimestamp":null,"labels":{"app":"x"}},"spec":{"replicas":1,"selector":{"app":"y"},)"
       R"("template":{"metadata":{"creationTimestamp":null,"labels":{"app":"x"}},"spec":{"containers":[],)"
       R"("restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",)"
       R"("securityContext":{},"schedulerName":"default-scheduler"}}},"status":{"replicas":0}})"},
      {"replication controller without template", Defaulted<ReplicationController>, R"({"spec":{"replicas":0}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"replicas":0},"status":{"replicas":0}})"},
      {"service", Defaulted<Service>,
       R"({"spec":{"ports":[{"port":80},{"port":81,"targetPort":"web"}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"ports":[{"protocol":"TCP","port":80,"targetPort":80},)"
       R"({"protocol":"TCP","port":81,"targetPort":"web"}],"type":"ClusterIP","sessionAffinity":"None"},)"
       R"("status":{"loadBalancer":{}}})"},
      {"node port service gets the cluster traffic policy", Defaulted<Service>, R"({"spec":{"type":"NodePort"}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"NodePort","sessionAffinity":"None",)"
       R"("externalTrafficPolicy":"Cluster"},"status":{"loadBalancer":{}}})"},
      {"node port service with the traffic annotation", Defaulted<Service>,
       R"({"metadata":{"annotations":{"service.beta.corvane.internal/external-traffic":""}},)"
       R"("spec":{"type":"NodePort"}})",
       R"({"metadata":{"creationTimestamp":null,"annotations":{"service.beta.corvane.internal/external-traffic":)"
       R"(""}},"spec":{"type":"NodePort","sessionAffinity":"None"},)"
       R"("status":{"loadBalancer":{}}})"},
      {"endpoints", Defaulted<Endpoints>, R"({"subsets":[{"ports":[{"port":80}]}]})",
       R"({"metadata":{"creationTimestamp":null},"subsets":[{"ports":[{"port":80,"protocol":"TCP"}]}]})"},
      {"node: external id, allocatable from rounded capacity", Defaulted<Node>,
       R"({"metadata":{"name":"n"},"status":{"capacity":{"cpu":"1.5m"}}})",
       R"({"metadata":{"name":"n","creationTimestamp":null},"spec":{"externalID":"n"},"status":{"capacity":)"
       R"({"cpu":"2m"},"allocatable":{"cpu":"2m"},"daemonEndpoints":{"corvletEndpoint":{"Port":0}},"nodeInfo":)"
       R"({"machineID":"","systemUUID":"","bootID":"","kernelVersion":"","osImage":"","containerRuntimeVersion":"",)"
       R"("corvletVersion":"","corvProxyVersion":"","operatingSystem":"","architecture":""}}})"},
      {"namespace", Defaulted<Namespace>, R"({})",
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"phase":"Active"}})"},
      {"secret", Defaulted<Secret>, R"({})", R"({"metadata":{"creationTimestamp":null},"type":"Opaque"})"},
      {"persistent volume", Defaulted<PersistentVolume>, R"({"spec":{"rbd":{"monitors":["m"],"image":"i"}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"rbd":{"monitors":["m"],"image":"i","pool":"rbd",)"
       R"("user":"admin","keyring":"/etc/ceph/keyring"},"persistentVolumeReclaimPolicy":"Retain"},)"
       R"("status":{"phase":"Pending"}})"},
      {"claim", Defaulted<PersistentVolumeClaim>, R"({"spec":{"resources":{"requests":{"storage":"100u"}}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"resources":{"requests":{"storage":"1m"}}},)"
       R"("status":{"phase":"Pending"}})"},
      {"limit range container item", Defaulted<LimitRange>,
       R"({"spec":{"limits":[{"type":"Container","max":{"memory":"1Gi"},"min":{"memory":"100Mi","cpu":"100m"}},)"
       R"({"type":"Pod","max":{"memory":"1Gi"}}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"limits":[{"type":"Container","max":{"memory":"1Gi"},)"
       R"("min":{"cpu":"100m","memory":"100Mi"},"default":{"memory":"1Gi"},"defaultRequest":{"cpu":"100m",)"
       R"("memory":"1Gi"}},{"type":"Pod","max":{"memory":"1Gi"}}]}})"},
      {"exec options always stream stdout and stderr", Defaulted<PodExecOptions>, R"({"stdout":false})",
       R"({"stdout":true,"stderr":true,"command":[]})"},
      {"pod list defaults every item", Defaulted<PodList>, R"({"items":[{"spec":{}},{"spec":{"dnsPolicy":"Default"}}]})",
       R"({"metadata":{},"items":[{"metadata":{"creationTimestamp":null},"spec":{"containers":[],)"
       R"("restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",)"
       R"("securityContext":{},"schedulerName":"default-scheduler"},"status":{}},{"metadata":)"
       R"({"creationTimestamp":null},"spec":{"containers":[],"restartPolicy":"Always",)"
       R"("terminationGracePeriodSeconds":30,"dnsPolicy":"Default","securityContext":{},)"
       R"("schedulerName":"default-scheduler"},"status":{}}]})"},
      {"events have no defaults", Defaulted<Event>, R"({"involvedObject":{"kind":"Pod"}})",
       R"({"metadata":{"creationTimestamp":null},"involvedObject":{"kind":"Pod"},"source":{},)"
       R"("firstTimestamp":null,"lastTimestamp":null})"},
  };
  for (const Case& c : cases) {
    // The left side is a std::string, so this compares contents and not pointers. EXPECT lets the
    // remaining rows run after a mismatch, and the name identifies the row.
    EXPECT_EQ(c.run(c.in), c.want) << c.name;
  }
}

// The policy follows the parsed tag: latest, written or implied, gives Always, and anything else
// gives IfNotPresent. A bare digest implies no tag, so it gives IfNotPresent, while app:latest
// with a digest still gives Always because the digest does not override the tag. App does not
// parse, and an unparsable name also gets IfNotPresent.
TEST(Defaults, ImagePullPolicy) {
  // Sixty-four hex digits of four bits each make the 256 bits of a sha256 digest; a different
  // length is refused by the parser.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const struct {
    std::string image;
    const char* want;
  } cases[] = {
      {"app", "Always"},
      {"app:latest", "Always"},
      {"app:1.0", "IfNotPresent"},
      {"app@" + digest, "IfNotPresent"},
      {"app:latest@" + digest, "Always"},
      {"registry.local:5000/team/app", "Always"},
      {"App", "IfNotPresent"},
      {"", "IfNotPresent"},
  };
  for (const auto& c : cases) {
    // A new container is needed for each image, because a policy left from the previous row would
    // count as set and be kept.
    Container ct;
    ct.Image = c.image;
    SetDefaults_Container(&ct);
    EXPECT_EQ(ct.ImagePullPolicy, c.want) << c.image;
  }
  // An explicit policy must survive even though no image is given, a case that would otherwise
  // yield a default.
  Container never;
  never.ImagePullPolicy = "Never";
  SetDefaults_Container(&never);
  EXPECT_EQ(never.ImagePullPolicy, "Never");
}

TEST(Defaults, ParseImageName) {
  auto plain = ParseImageName("app");
  // ASSERT stops the test here, since the lines below read the value inside the result, which a
  // failed parse does not have.
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Repository, "app");
  EXPECT_EQ(plain->Tag, "latest");
  EXPECT_EQ(plain->Digest, "");

  // A colon starts a tag only after the last slash. Here 5000 is the registry's port and stays in
  // the repository, so the tag falls back to latest.
  auto hosted = ParseImageName("registry.local:5000/team/app");
  ASSERT_TRUE(hosted.ok());
  EXPECT_EQ(hosted->Repository, "registry.local:5000/team/app");
  EXPECT_EQ(hosted->Tag, "latest");

  const std::string digest = "sha256:" + std::string(64, 'f');
  // A reference may carry both parts. They are split at the at sign, and the digest keeps its
  // sha256 prefix.
  auto pinned = ParseImageName("app:1.0@" + digest);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->Tag, "1.0");
  EXPECT_EQ(pinned->Digest, digest);

  // Each name breaks one rule: an upper-case letter, no name at all, an md5 digest although 32
  // digits is its full length, a sha256 digest one digit short of 64, a name of 256 characters, an
  // empty path component between two slashes, and a colon with no tag after it.
  for (std::string bad : {std::string("App"), std::string(""), std::string("app@md5:") + std::string(32, 'a'),
                          std::string("app@sha256:") + std::string(63, 'a'), std::string(256, 'a'),
                          std::string("a//b"), std::string("app:")}) {
    auto r = ParseImageName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with this prefix. The rest of the wording is left free to change.
    EXPECT_EQ(std::string(r.status().message()).rfind("couldn't parse image name: ", 0), 0u) << bad;
  }
}

// Capacity is changed after defaulting to show that allocatable holds its own quantities. It is
// filled with 4 from capacity; if the two lists shared storage, the later 8 would show up there as
// well.
TEST(Defaults, NodeAllocatableIsACopy) {
  Node n;
  n.Status.Capacity["cpu"] = *machinery::api::resource::ParseQuantity("4");
  // The walker is called directly because the same node has to be changed and read again
  // afterwards, which the JSON route does not allow.
  SetObjectDefaults_Node(&n);
  n.Status.Capacity["cpu"] = *machinery::api::resource::ParseQuantity("8");
  EXPECT_EQ(n.Status.Allocatable.at("cpu").String(), "4");
}

// The table above shows a volume without a source gaining an emptyDir, so a source member missed
// by this check could end up beside an unwanted emptyDir. A new member of VolumeSource needs to be
// covered by the function too.
TEST(Defaults, AllPtrFieldsNil) {
  VolumeSource empty;
  EXPECT_TRUE(AllPtrFieldsNil(empty));
  VolumeSource host;
  host.HostPath = HostPathVolumeSource{"/x"};
  EXPECT_FALSE(AllPtrFieldsNil(host));
  VolumeSource last;
  // Presence is what counts, not content: a default-constructed source with nothing filled in
  // still makes the volume source non-empty.
  last.StorageOS = StorageOSVolumeSource{};
  EXPECT_FALSE(AllPtrFieldsNil(last));
}

}  // namespace
}  // namespace unicorv::pkg::api::v1
