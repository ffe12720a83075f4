// The protobuf envelope serializer: the 4-byte magic "cvz\0", then an Unknown
// envelope carrying the object's apiVersion and kind beside the object's own
// protobuf bytes. RawSerializer writes and reads the bare protobuf bytes of
// one object (the frames of protobuf streams), and LengthDelimitedFramer cuts
// such streams into 4-byte length-prefixed frames.
//
// Decoding is bounded (input size and nesting depth) and fails past the
// limits. Thread safety: stateless; any number of threads.
#pragma once

#include <memory>
#include <string>

#include "machinery/reflect/proto.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/recognizer/recognizer.h"
#include "machinery/runtime/serializer/streaming/streaming.h"

namespace unicorv::machinery::runtime::serializer::protobuf {

inline constexpr char kContentTypeProtobuf[] = "application/vnd.corvane.protobuf";
inline constexpr char kMagic[4] = {'c', 'v', 'z', '\0'};

class Serializer : public runtime::Serializer, public recognizer::Recognizer {
 public:
  Serializer(const ObjectCreater* creater, const ObjectTyper* typer, reflect::ProtoLimits limits = {})
      : creater_(creater), typer_(typer), limits_(limits) {}

  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override;
  // Reads the kind from the object as it stands and changes nothing on it.
  base::Status Encode(const Object& obj, std::string* out) const override;
  base::Status EncodeAs(const Object& obj, const GroupVersionKind& gvk, std::string* out) const override;
  // ok exactly when the data starts with the magic; never unknown.
  recognizer::Recognition RecognizesData(std::string_view peek) const override;

 private:
  base::Result<DecodeResult> DecodeOne(std::string_view data, const GroupVersionKind* defaults,
                                       const ObjectPtr& into) const;
  // A message's envelope naming `gvk`, around the record's body.
  base::Status EncodeMessage(const Object& obj, const GroupVersionKind& gvk, std::string* out) const;
  const ObjectCreater* creater_;
  const ObjectTyper* typer_;
  reflect::ProtoLimits limits_;
};

class RawSerializer : public runtime::Serializer {
 public:
  RawSerializer(const ObjectCreater* creater, const ObjectTyper* typer, reflect::ProtoLimits limits = {})
      : creater_(creater), typer_(typer), limits_(limits) {}

  // Needs a target (the bytes do not say their kind).
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override;
  base::Status Encode(const Object& obj, std::string* out) const override;

 private:
  base::Result<DecodeResult> DecodeOne(std::string_view data, const GroupVersionKind* defaults,
                                       const ObjectPtr& into) const;
  const ObjectCreater* creater_;
  const ObjectTyper* typer_;
  reflect::ProtoLimits limits_;
};

std::shared_ptr<const Framer> LengthDelimitedFramer();

}  // namespace unicorv::machinery::runtime::serializer::protobuf
