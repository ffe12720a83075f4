/*
 * Builds small volumes and environment lists in memory, runs the validators on them and compares
 * the rendered errors word for word. The matchers used for the error lists also fix their order
 * and count, so reordering checks inside a validator breaks these tests even when the same errors
 * are found. Volume sources go through a table of cases whose setters fill in a fresh source,
 * while the list rules and the environment rules each get one input list that mixes good and bad
 * entries. Entries that should pass are proved by the absence of their index.
 */
#include "pkg/api/validation/volumes.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/env.h"
#include "pkg/api/validation/features.h"
#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using machinery::api::resource::MustParse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

// Root of the paths in both volume tests; the expected strings spell it out as spec.volumes.
const Path kVolumes = field::NewPath("spec", "volumes");

// The setter receives a source with nothing set, so a case holds just the sources its setter
// assigns, and an empty setter gives a volume without a type.
Volume Named(std::string name, std::function<void(VolumeSource&)> set) {
  Volume v;
  v.Name = std::move(name);
  set(v.VolumeSource);
  return v;
}

TEST(Volumes, ListRulesAndAcceptedNames) {
  auto empty_dir = [](VolumeSource& s) { s.EmptyDir = EmptyDirVolumeSource{}; };
  auto bad_secret = [](VolumeSource& s) { s.Secret = SecretVolumeSource{}; };
  // The two pairs of equal names differ on purpose. The first "data" passes, so the second is a
  // duplicate. The first "dup" fails on its secret and its name is not recorded, so the second
  // "dup" is accepted.
  auto [names, errs] = ValidateVolumes({Named("data", empty_dir), Named("data", empty_dir), Named("", empty_dir),
                                        Named("dup", bad_secret), Named("dup", empty_dir), Named("none", [](VolumeSource&) {})},
                                       kVolumes);
  EXPECT_THAT(Texts(errs), ElementsAre("spec.volumes[1].name: Duplicate value: \"data\"",
                                       "spec.volumes[2].name: Required value",
                                       "spec.volumes[3].secret.secretName: Required value",
                                       "spec.volumes[5]: Required value: must specify a volume type"));
  // A name is in the set once, even if a later duplicate was refused. The empty name and "none",
  // whose volume has no source, are left out because their volumes had errors.
  EXPECT_THAT(List(names), ElementsAre("data", "dup"));
}

TEST(Volumes, SourceRules) {
  // The label is printed when a case fails; want lists the errors in the order the validator must
  // report them, and an empty want means the source must pass.
  struct Case {
    const char* what;
    std::function<void(VolumeSource&)> set;
    std::vector<std::string> want;
  };
  // Octal 0777 is 511 in decimal, and the cases write their modes in decimal: 511 is the last
  // value accepted and 512 the first refused.
  const std::string kMode = "must be a number between 0 and 0777 (octal), both inclusive";
  // Takes the message from the label check itself, so the expected text follows its wording. The
  // sample must be an invalid label, since front() on an empty result is undefined. The message
  // does not quote the name, which lets the case with "Team_A" reuse it.
  const std::string kDNSLabel = machinery::util::validation::IsDNS1123Label("Vol_1").front();
  std::vector<Case> cases = {
      {"second source refused, its rules skipped",
       [](VolumeSource& s) {
         // The empty dir is the source that counts. The secret and config map both lack a name,
         // yet no Required error is expected for them, which shows that refused sources are not
         // examined further.
         s.EmptyDir = EmptyDirVolumeSource{};
         s.Secret = SecretVolumeSource{};
         s.ConfigMap = ConfigMapVolumeSource{};
       },
       {"spec.volumes[0].secret: Forbidden: may not specify more than 1 volume type",
        "spec.volumes[0].configMap: Forbidden: may not specify more than 1 volume type"}},
      {"size limit behind the gate", [](VolumeSource& s) { s.EmptyDir = EmptyDirVolumeSource{"", MustParse("1Gi")}; },
       {"spec.volumes[0].emptyDir.sizeLimit: Forbidden: SizeLimit field disabled by feature-gate for EmptyDir volumes"}},
      {"zero size limit", [](VolumeSource& s) { s.EmptyDir = EmptyDirVolumeSource{"", MustParse("0")}; }, {}},
      {"modes at and past their bounds, item paths",
       [](VolumeSource& s) {
         // Errors come for the default mode first, then item by item, and within an item for key,
         // path and mode in that order.
         SecretVolumeSource sec;
         sec.SecretName = "s";
         sec.DefaultMode = 512;
         // Item 0 sits on the upper bound with 511 and passes. Item 1 breaks all three rules at
         // once, which shows that one error does not stop the others. Item 2 has mode 0, the lower
         // bound, so its empty path is the sole error.
         sec.Items = {{"k", "a", 511}, {"", "..x", -1}, {"k", "", 0}};
         s.Secret = sec;
       },
       {"spec.volumes[0].secret.defaultMode: Invalid value: 512: " + kMode,
        "spec.volumes[0].secret.items[1].key: Required value",
        "spec.volumes[0].secret.items[1].path: Invalid value: \"..x\": must not start with '..'",
        "spec.volumes[0].secret.items[1].mode: Invalid value: -1: " + kMode,
        "spec.volumes[0].secret.items[2].path: Required value"}},
      {"config map and claim sources name what they mount",
       [](VolumeSource& s) {
         ConfigMapVolumeSource cm;
         cm.DefaultMode = 600;
         // An item without a mode is not checked for one, so the absolute path is all that is
         // reported here, after the missing name and the default mode of 600, which is above 511.
         cm.Items = {{"k", "/abs", std::nullopt}};
         s.ConfigMap = cm;
       },
       {"spec.volumes[0].configMap.name: Required value",
        "spec.volumes[0].configMap.defaultMode: Invalid value: 600: " + kMode,
        "spec.volumes[0].configMap.items[0].path: Invalid value: \"/abs\": must be a relative path"}},
      {"claim without a name",
       [](VolumeSource& s) { s.PersistentVolumeClaim = PersistentVolumeClaimVolumeSource{}; },
       {"spec.volumes[0].persistentVolumeClaim.claimName: Required value"}},
      {"host path and git", [](VolumeSource& s) { s.HostPath = HostPathVolumeSource{"/var/../etc"}; },
       {"spec.volumes[0].hostPath.path: Invalid value: \"/var/../etc\": must not contain '..'"}},
      {"git directory must be relative",
       [](VolumeSource& s) { s.GitRepo = GitRepoVolumeSource{"", "", "/srv"}; },
       {"spec.volumes[0].gitRepo.repository: Required value",
        "spec.volumes[0].gitRepo.directory: Invalid value: \"/srv\": must be a relative path"}},
      {"downward API files: both refs, neither, volume field paths",
       [](VolumeSource& s) {
         DownwardAPIVolumeSource d;
         // The first item is valid. The second sets both references: its field path is still
         // checked, but the empty resource reference gets no errors of its own, just the one about
         // both being set. The third has neither. The fourth lacks a container name and uses a cpu
         // divisor of 2, where 1m and 1 are allowed. The error paths carry no item index, so the
         // order alone ties an error to its item.
         d.Items = {{"labels", ObjectFieldSelector{"v1", "metadata.labels"}, std::nullopt, std::nullopt},
                    {"a", ObjectFieldSelector{"v1", "spec.nodeName"}, ResourceFieldSelector{}, std::nullopt},
                    {"b", std::nullopt, std::nullopt, std::nullopt},
                    {"c", std::nullopt, ResourceFieldSelector{"", "limits.cpu", MustParse("2")}, std::nullopt}};
         s.DownwardAPI = d;
       },
       {"spec.volumes[0].downwardAPI.fieldRef.fieldPath: Unsupported value: \"spec.nodeName\": supported values: "
        "metadata.annotations, metadata.labels, metadata.name, metadata.namespace",
        "spec.volumes[0].downwardAPI: Invalid value: \"resource\": fieldRef and resourceFieldRef can not be specified "
        "simultaneously",
        "spec.volumes[0].downwardAPI: Required value: one of fieldRef and resourceFieldRef is required",
        "spec.volumes[0].downwardAPI.resourceFieldRef.containerName: Required value",
        "spec.volumes[0].downwardAPI.resourceFieldRef.divisor: Invalid value: \"limits.cpu\": only divisor's values 1m "
        "and 1 are supported with the cpu resource"}},
      {"projected: one path set across sources, one kind per source",
       [](VolumeSource& s) {
         ProjectedVolumeSource p;
         VolumeProjection a;
         // The two items share the path "x", so the second conflicts with the first within one
         // source. The error quotes the name of the secret, "s", and not the path.
         a.Secret = SecretProjection{{"s"}, {{"k", "x", std::nullopt}, {"k", "x", std::nullopt}}, std::nullopt};
         // A second kind in the same projection is refused, although a projected volume may hold
         // several projections of different kinds.
         a.DownwardAPI = DownwardAPIProjection{};
         VolumeProjection b;
         // The path "x" was already taken by the secret in the first projection, so it conflicts
         // again across sources. The quoted name is empty because this config map has none, which
         // is also reported as Required.
         b.ConfigMap = ConfigMapProjection{{""}, {{"k", "x", std::nullopt}}, std::nullopt};
         p.Sources = {a, b};
         s.Projected = p;
       },
       {"spec.volumes[0].projected: Invalid value: \"s\": conflicting duplicate paths",
        "spec.volumes[0].projected.downwardAPI: Forbidden: may not specify more than 1 volume type",
        "spec.volumes[0].projected.name: Required value",
        "spec.volumes[0].projected: Invalid value: \"\": conflicting duplicate paths"}},
      {"network sources",
       [](VolumeSource& s) { s.NFS = NFSVolumeSource{"", "", false}; },
       {"spec.volumes[0].nfs.server: Required value", "spec.volumes[0].nfs.path: Required value",
        "spec.volumes[0].nfs.path: Invalid value: \"\": must be an absolute path"}},
      {"iscsi", [](VolumeSource& s) {
         ISCSIVolumeSource i;
         i.TargetPortal = "p";
         i.IQN = "q";
         // One past the last allowed lun, 255. The portal "p" and the name "q" pass, so being
         // non-empty is enough for them.
         i.Lun = 256;
         // Turning on session CHAP makes the secret reference mandatory, and none is set here.
         i.SessionCHAPAuth = true;
         s.ISCSI = i;
       },
       {"spec.volumes[0].iscsi.lun: Invalid value: 256: must be between 0 and 255, inclusive",
        "spec.volumes[0].iscsi.secretRef: Required value"}},
      {"gce partition", [](VolumeSource& s) { s.GCEPersistentDisk = GCEPersistentDiskVolumeSource{"pd", "", 256, false}; },
       {"spec.volumes[0].gcePersistentDisk.partition: Invalid value: 256: must be between 1 and 255, inclusive"}},
      {"quobyte registry elements",
       [](VolumeSource& s) { s.Quobyte = QuobyteVolumeSource{"a:1,b,[::1]:7861,::1:7861,", "v", false, "", ""}; },
       {"spec.volumes[0].quobyte.registry: Invalid value: \"a:1,b,[::1]:7861,::1:7861,\": must be a host:port pair or "
        "multiple pairs separated by commas",
        "spec.volumes[0].quobyte.registry: Invalid value: \"a:1,b,[::1]:7861,::1:7861,\": must be a host:port pair or "
        "multiple pairs separated by commas",
        "spec.volumes[0].quobyte.registry: Invalid value: \"a:1,b,[::1]:7861,::1:7861,\": must be a host:port pair or "
        "multiple pairs separated by commas"}},
      {"flex reserved option namespaces",
       [](VolumeSource& s) {
         FlexVolumeSource f;
         f.Driver = "d";
         // The namespace is the part before the slash, compared without regard to case, and it is
         // reserved when it equals a reserved name or ends in a dot followed by one. So
         // "Foo.CVZ.Internal/y" is refused, while "mycorvane.internal/x" passes because no dot
         // precedes the match, and "x/corvane.internal" passes because its namespace is just "x".
         // A key without a slash is judged whole, as "cvz.internal" shows.
         f.Options = {{"Foo.CVZ.Internal/y", "1"}, {"mycorvane.internal/x", "1"}, {"x/corvane.internal", "1"},
                      {"cvz.internal", "1"}};
         s.FlexVolume = f;
       },
       {"spec.volumes[0].flexVolume.options[Foo.CVZ.Internal/y]: Invalid value: \"Foo.CVZ.Internal/y\": "
        "corvane.internal and cvz.internal namespaces are reserved",
        "spec.volumes[0].flexVolume.options[cvz.internal]: Invalid value: \"cvz.internal\": corvane.internal and "
        "cvz.internal namespaces are reserved"}},
      {"azure disk kinds and URIs",
       [](VolumeSource& s) {
         AzureDiskVolumeSource a;
         a.DiskName = "d";
         // A blob style URI does not suit the Managed kind set below, so the error lists the
         // subscription form instead.
         a.DataDiskURI = "https://x";
         a.Kind = "Managed";
         // Caching modes are matched with case, so this is not taken for ReadOnly.
         a.CachingMode = "readonly";
         s.AzureDisk = a;
       },
       {"spec.volumes[0].azureDisk.cachingMode: Unsupported value: \"readonly\": supported values: None, ReadOnly, "
        "ReadWrite",
        "spec.volumes[0].azureDisk.diskURI: Unsupported value: \"https://x\": supported values: "
        "/subscriptions/{sub-id}/resourcegroups/{group-name}/providers/microsoft.compute/disks/{disk-id}"}},
      {"fibre channel: a missing lun is required, not out of range",
       [](VolumeSource& s) { s.FC = FCVolumeSource{{}, std::nullopt, "", false}; },
       {"spec.volumes[0].fc.targetWWNs: Required value", "spec.volumes[0].fc.lun: Required value"}},
      {"fibre channel lun range", [](VolumeSource& s) { s.FC = FCVolumeSource{{"500a0981891b8dc5"}, -1, "", false}; },
       {"spec.volumes[0].fc.lun: Invalid value: -1: must be between 0 and 255, inclusive"}},
      {"storageos: names are DNS labels, an empty namespace is fine, a given secret needs its name",
       [](VolumeSource& s) { s.StorageOS = StorageOSVolumeSource{"Vol_1", "", "", false, LocalObjectReference{""}}; },
       {"spec.volumes[0].storageos.volumeName: Invalid value: \"Vol_1\": " + kDNSLabel,
        "spec.volumes[0].storageos.secretRef.name: Required value"}},
      {"storageos namespace form", [](VolumeSource& s) { s.StorageOS = StorageOSVolumeSource{"vol", "Team_A", "", false, {}}; },
       {"spec.volumes[0].storageos.volumeNamespace: Invalid value: \"Team_A\": " + kDNSLabel}},
      {"azure disk: an unmanaged kind needs a blob URI, a refused kind too",
       [](VolumeSource& s) {
         AzureDiskVolumeSource a;
         a.DiskName = "d";
         a.DataDiskURI = "/subscriptions/x";
         // An unknown kind is reported but does not end the checks: it counts as not Managed, so
         // the subscription path above fails the blob URI rule as well.
         a.Kind = "Pooled";
         s.AzureDisk = a;
       },
       {"spec.volumes[0].azureDisk.kind: Unsupported value: \"Pooled\": supported values: Dedicated, Managed, Shared",
        "spec.volumes[0].azureDisk.diskURI: Unsupported value: \"/subscriptions/x\": supported values: "
        "https://{account-name}.blob.core.windows.net/{container-name}/{disk-name}.vhd"}},
      {"azure disk without a kind: the URI form is not checked",
       [](VolumeSource& s) {
         AzureDiskVolumeSource a;
         a.DiskName = "d";
         // With the kind left unset there is nothing to choose a URI form by, so any non-empty
         // text will do.
         a.DataDiskURI = "anything";
         s.AzureDisk = a;
       },
       {}},
      {"flocker needs a dataset", [](VolumeSource& s) { s.Flocker = FlockerVolumeSource{"", ""}; },
       {"spec.volumes[0].flocker: Required value: one of datasetName and datasetUUID is required"}},
      {"flocker", [](VolumeSource& s) { s.Flocker = FlockerVolumeSource{"a/b", "u"}; },
       {"spec.volumes[0].flocker: Invalid value: \"resource\": datasetName and datasetUUID can not be specified "
        "simultaneously",
        "spec.volumes[0].flocker.datasetName: Invalid value: \"a/b\": must not contain '/'"}},
  };
  // Calls the source validator directly, so the volume name "v" plays no part, and Index(0)
  // supplies the spec.volumes[0] prefix found in the expected texts.
  for (const Case& c : cases) {
    EXPECT_THAT(Texts(validateVolumeSource(Named("v", c.set).VolumeSource, kVolumes.Index(0))), ElementsAreArray(c.want))
        << c.what;
  }
}

TEST(Env, VariablesAndSources) {
  const Path p = field::NewPath("env");
  // Passing nullopt means no source at all, which is valid with an empty value; an EnvVarSource
  // with no member set is a different case and is refused.
  auto var = [](std::string name, std::string value, std::optional<EnvVarSource> from) {
    return EnvVar{std::move(name), std::move(value), std::move(from)};
  };
  EnvVarSource field_ref;
  // This path passes although it is absent from the supported list quoted for env[6], because
  // paths are converted before they are compared with that list.
  field_ref.FieldRef = ObjectFieldSelector{"v1", "spec.host"};
  EnvVarSource two = field_ref;
  // Two references in one source, used below with a non-empty value. Just the clash with the value
  // is expected, not a second error about the number of references.
  two.SecretKeyRef = SecretKeySelector{{"s"}, "k", std::nullopt};
  EnvVarSource phase;
  // Converts without error but is not on the list of supported paths, whereas "spec.bogus" below
  // already fails in conversion. The two give different messages.
  phase.FieldRef = ObjectFieldSelector{"v1", "status.phase"};
  EnvVarSource other;
  other.FieldRef = ObjectFieldSelector{"v1", "spec.bogus"};
  EnvVarSource version;
  // The path itself is good; the unknown version alone makes the conversion fail.
  version.FieldRef = ObjectFieldSelector{"v2", "metadata.name"};
  EnvVarSource keys;
  // Both parts are bad, and the name is reported before the key.
  keys.ConfigMapKeyRef = ConfigMapKeySelector{{""}, "..", std::nullopt};
  // A key reference names its secret exactly: no trailing dash.
  EnvVarSource secret_key;
  secret_key.SecretKeyRef = SecretKeySelector{{"sec-"}, "", std::nullopt};
  // The container name stays empty, which is accepted for a variable, while the downward API
  // volume case above expects a Required error for it.
  auto resource = [](std::string name, std::string divisor) {
    EnvVarSource r;
    r.ResourceFieldRef = ResourceFieldSelector{"", std::move(name), MustParse(divisor)};
    return r;
  };
  // The position of each entry is the index in the expected errors, so add new entries at the end
  // or renumber the texts. Entries 0, 10 and 12 must pass: a convertible field path, a memory
  // divisor of 1Mi and a cpu divisor of 1m.
  std::vector<EnvVar> vars = {var("OK_1", "", field_ref),   var("", "", std::nullopt), var("1X", "", std::nullopt),
                              var("A", "v", field_ref),     var("B", "v", two),        var("C", "", EnvVarSource{}),
                              var("D", "", phase),          var("E", "", other),       var("F", "", version),
                              var("G", "", keys),
                              var("MEM_MI", "", resource("requests.memory", "1Mi")),
                              var("MEM_3", "", resource("limits.memory", "3")),
                              var("CPU_1M", "", resource("limits.cpu", "1m")),
                              var("NO_NAME", "", resource("", "3")),
                              var("SECRET", "", secret_key)};
  // The empty name at index 1 gives just a Required error, without the identifier message that
  // "1X" gets. Index 13 also stops early: with no resource named, its divisor of 3 is not judged.
  EXPECT_THAT(
      Texts(ValidateEnv(vars, p)),
      ElementsAre("env[1].name: Required value",
                  "env[2].name: Invalid value: \"1X\": a valid C identifier must start with alphabetic character or "
                  "'_', followed by a string of alphanumeric characters or '_' (e.g. 'my_name',  or 'MY_NAME',  or "
                  "'MyName', regex used for validation is '[A-Za-z_][A-Za-z0-9_]*')",
                  "env[3].valueFrom: Invalid value: \"\": may not be specified when `value` is not empty",
                  "env[4].valueFrom: Invalid value: \"\": may not be specified when `value` is not empty",
                  "env[5].valueFrom: Invalid value: \"\": must specify one of: `fieldRef`, `resourceFieldRef`, "
                  "`configMapKeyRef` or `secretKeyRef`",
                  "env[6].valueFrom.fieldRef.fieldPath: Unsupported value: \"status.phase\": supported values: "
                  "metadata.name, metadata.namespace, spec.nodeName, spec.serviceAccountName, status.hostIP, "
                  "status.podIP",
                  "env[7].valueFrom.fieldRef.fieldPath: Invalid value: \"spec.bogus\": error converting fieldPath: "
                  "field label not supported: spec.bogus",
                  "env[8].valueFrom.fieldRef.fieldPath: Invalid value: \"metadata.name\": error converting fieldPath: "
                  "No field label conversion function found for version: v2",
                  "env[9].valueFrom.configMapKeyRef.name: Invalid value: \"\": a DNS-1123 subdomain must consist of "
                  "lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
                  "character (e.g. 'example.com', regex used for validation is "
                  "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
                  "env[9].valueFrom.configMapKeyRef.key: Invalid value: \"..\": must not be '..'",
                  "env[11].valueFrom.resourceFieldRef.divisor: Invalid value: \"limits.memory\": only divisor's "
                  "values 1, 1k, 1M, 1G, 1T, 1P, 1E, 1Ki, 1Mi, 1Gi, 1Ti, 1Pi, 1Ei are supported with the memory "
                  "resource",
                  "env[13].valueFrom.resourceFieldRef.resource: Required value",
                  ::testing::StartsWith("env[14].valueFrom.secretKeyRef.name: Invalid value: \"sec-\": a DNS-1123 "
                                        "subdomain must consist of"),
                  "env[14].valueFrom.secretKeyRef.key: Required value"));

  // Entry 0 passes with an empty prefix. Entry 1 has both a bad prefix and no source, so it yields
  // two errors. Entry 2 sets both sources, and its unnamed config map is still checked before the
  // count is reported.
  std::vector<EnvFromSource> from = {{"", ConfigMapEnvSource{{"cm-"}, std::nullopt}, std::nullopt},
                                     {"9x", std::nullopt, std::nullopt},
                                     {"", ConfigMapEnvSource{{""}, std::nullopt}, SecretEnvSource{{"s"}, std::nullopt}},
                                     // A bulk source's name is judged as a prefix: a trailing dash passes.
                                     {"", std::nullopt, SecretEnvSource{{"sec-"}, std::nullopt}},
                                     {"", std::nullopt, SecretEnvSource{{""}, std::nullopt}}};
  // Errors about the number of sources are placed at envFrom without an index, unlike those for a
  // prefix or a name, so their position in this list is what links them to an entry.
  EXPECT_THAT(Texts(ValidateEnvFrom(from, field::NewPath("envFrom"))),
              ElementsAre(::testing::StartsWith("envFrom[1].prefix: Invalid value: \"9x\": a valid C identifier"),
                          "envFrom: Invalid value: \"\": must specify one of: `configMapRef` or `secretRef`",
                          "envFrom[2].configMapRef.name: Required value",
                          "envFrom: Invalid value: \"\": may not have more than one field specified at a time",
                          "envFrom[4].secretRef.name: Required value"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
