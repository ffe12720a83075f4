// The JSON and YAML serializer: reads a document's apiVersion and kind to
// learn its type, completes a missing part from the caller's defaults and the
// target, makes (or reuses) the object through the scheme and fills it. YAML
// goes through JSON both ways. Three flavours per scheme: compact JSON (ends
// with a newline), pretty JSON (two-space indent, no newline) and YAML.
//
// Decoding is bounded: input size and nesting depth are limited and exceed
// the limits with an error, never by running out of stack. Error messages
// identify a document by apiVersion, kind, namespace and name only; its
// content (which may be a Secret) never appears in them.
//
// Thread safety: stateless; one instance serves any number of threads.
#pragma once

#include <memory>
#include <string>

#include "machinery/reflect/json.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/recognizer/recognizer.h"
#include "machinery/runtime/serializer/streaming/streaming.h"

namespace unicorv::machinery::runtime::serializer::json {

// The group, version and kind a JSON document names ("apiVersion"/"kind",
// matched exactly or, failing that, ignoring letter case).
base::Result<GroupVersionKind> Interpret(std::string_view data);

struct Options {
  bool yaml = false;
  bool pretty = false;  // ignored for YAML
  reflect::JsonLimits limits;
};

class Serializer : public runtime::Serializer, public recognizer::Recognizer {
 public:
  Serializer(const ObjectCreater* creater, const ObjectTyper* typer, Options opts)
      : creater_(creater), typer_(typer), opts_(opts) {}

  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override;
  base::Status Encode(const Object& obj, std::string* out) const override;
  base::Status EncodeAs(const Object& obj, const GroupVersionKind& gvk, std::string* out) const override;
  // JSON: the first non-space byte within 2048 is "{"; YAML: unknown.
  recognizer::Recognition RecognizesData(std::string_view peek) const override;

 private:
  base::Result<DecodeResult> DecodeOne(std::string_view data, const GroupVersionKind* defaults,
                                       const ObjectPtr& into) const;
  // Encode with the record's apiVersion and kind read as `label` (null: as
  // they are).
  base::Status EncodeLabelled(const Object& obj, const std::pair<std::string, std::string>* label,
                              std::string* out) const;

  const ObjectCreater* creater_;
  const ObjectTyper* typer_;
  Options opts_;
};

std::shared_ptr<Serializer> NewSerializer(const ObjectCreater* creater, const ObjectTyper* typer, bool pretty);
std::shared_ptr<Serializer> NewYAMLSerializer(const ObjectCreater* creater, const ObjectTyper* typer);

// JSON streams: values follow each other with nothing between them.
std::shared_ptr<const Framer> JSONFramer();

// Helpers shared with the YAML output: indent compact JSON by two spaces per
// level; turn JSON into YAML.
std::string IndentJSON(std::string_view compact);
// The same with `prefix` before every line after the first and `indent` once
// per level.
std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent);
base::Result<std::string> JSONToYAML(std::string_view json);

}  // namespace unicorv::machinery::runtime::serializer::json
