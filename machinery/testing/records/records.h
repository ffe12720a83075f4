// A small set of records that exercises every shape the object model knows:
// an inline type header, nested records, lists of records with a merge key,
// maps, optionals, a recursive Box, bytes, and four leaves standing in for
// quantities, int-or-string values, times and raw extensions. Used by the
// tests and benchmarks of the generic codecs; not part of any API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/reflect/leaf.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::testing::records {

using reflect::Box;
using reflect::Bytes;

// Leaf: an amount kept as its canonical text ("100m", "1Gi"); JSON text,
// protobuf message {1: text}.
struct Amount {
  std::string text;
  bool operator==(const Amount&) const = default;
};
UNICORV_DECLARE_LEAF(Amount);

// Leaf: an integer or a text; JSON number or text, protobuf message
// {1: type, 2: int value, 3: text value}.
struct IntOrText {
  bool is_text = false;
  int32_t int_value = 0;
  std::string text_value;
  bool operator==(const IntOrText&) const = default;
};
UNICORV_DECLARE_LEAF(IntOrText);

// Leaf: an instant in whole seconds since the epoch; 0 is "not set": JSON
// null, else "YYYY-MM-DDTHH:MM:SSZ"; protobuf message {1: seconds, 2: nanos}.
struct Stamp {
  int64_t seconds = 0;
  bool operator==(const Stamp&) const = default;
};
UNICORV_DECLARE_LEAF(Stamp);

// Leaf: an embedded document kept as its raw JSON bytes; JSON written as is
// (null when empty), protobuf message {1: raw bytes}.
struct RawDoc {
  std::string raw;
  bool operator==(const RawDoc&) const = default;
};
UNICORV_DECLARE_LEAF(RawDoc);

struct TypeHeader {
  std::string Kind;
  std::string APIVersion;
  bool operator==(const TypeHeader&) const = default;
};
UNICORV_DECLARE_RECORD(TypeHeader);

struct Meta {
  std::string Name;
  std::string Namespace;
  std::string UID;
  int64_t Generation = 0;
  Stamp CreationTimestamp;
  std::optional<int64_t> DeletionGracePeriodSeconds;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<std::string> Finalizers;
  bool operator==(const Meta&) const = default;
};
UNICORV_DECLARE_RECORD(Meta);

struct Port {
  std::string Name;
  int32_t ContainerPort = 0;
  std::string Protocol;
  bool operator==(const Port&) const = default;
};
UNICORV_DECLARE_RECORD(Port);

struct EnvVar {
  std::string Name;
  std::string Value;
  bool operator==(const EnvVar&) const = default;
};
UNICORV_DECLARE_RECORD(EnvVar);

struct Resources {
  std::map<std::string, Amount> Limits;
  std::map<std::string, Amount> Requests;
  bool operator==(const Resources&) const = default;
};
UNICORV_DECLARE_RECORD(Resources);

struct Probe {
  IntOrText Port;
  std::string Path;
  int32_t InitialDelaySeconds = 0;
  bool operator==(const Probe&) const = default;
};
UNICORV_DECLARE_RECORD(Probe);

struct Container {
  std::string Name;
  std::string Image;
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::vector<Port> Ports;
  std::vector<EnvVar> Env;
  records::Resources Resources;
  std::optional<Probe> LivenessProbe;
  std::optional<bool> Privileged;
  bool operator==(const Container&) const = default;
};
UNICORV_DECLARE_RECORD(Container);

struct Spec {
  std::vector<Container> Containers;
  std::string RestartPolicy;
  std::optional<int64_t> TerminationGracePeriodSeconds;
  std::map<std::string, std::string> NodeSelector;
  bool HostNetwork = false;
  uint16_t Priority = 0;
  int8_t Nice = 0;
  double Weight = 0;
  Bytes Data;
  RawDoc Extension;
  bool operator==(const Spec&) const = default;
};
UNICORV_DECLARE_RECORD(Spec);

struct Condition {
  std::string Type;
  std::string Status;
  Stamp LastTransitionTime;
  std::string Message;
  bool operator==(const Condition&) const = default;
};
UNICORV_DECLARE_RECORD(Condition);

struct Status {
  std::string Phase;
  std::vector<Condition> Conditions;
  std::optional<Stamp> StartTime;
  std::optional<std::vector<std::string>> HostIPs;  // keeps null apart from []
  bool operator==(const Status&) const = default;
};
UNICORV_DECLARE_RECORD(Status);

struct Pod {
  TypeHeader TypeMeta;
  Meta ObjectMeta;
  records::Spec Spec;
  records::Status Status;
  bool operator==(const Pod&) const = default;
};
UNICORV_DECLARE_RECORD(Pod);

// A record that contains itself.
struct Tree {
  std::string Name;
  Box<Tree> Left;
  std::vector<Tree> Children;
  bool operator==(const Tree&) const = default;
};
UNICORV_DECLARE_RECORD(Tree);

// A well-filled pod (about 2 KB of JSON) for tests and benchmarks.
Pod SamplePod();

}  // namespace unicorv::machinery::testing::records
