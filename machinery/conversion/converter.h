// Converter: turns a value of one described type into a value of another.
// For every pair of types it meets, at the top and again at every nested
// value, it decides in this order: the pair is ignored; a hand-registered
// function converts it; a generated function converts it; or the default
// conversion walks both values by kind and records field by field, matched
// by member name (or, for text-keyed maps such as URL query values, by key).
//
// Registration happens at start-up; afterwards the tables are only read, so
// any number of conversions may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::conversion {

using reflect::TypeInfo;

enum FieldMatchingFlags : uint32_t {
  kFromDestFields = 0,
  kFromSourceFields = 2,
  kSkipMissingFields = 4,
  kAllowTypeNameMismatch = 8,
};
// For kFromDestFields: true exactly when bit 2 is clear; otherwise all bits.
bool IsSet(uint32_t flags, uint32_t flag);

// (key, source tag, destination tag) -> (source key, destination key). A tag
// is the member's tag text ("name,omitempty"); map entries have none.
using FieldMappingFunc =
    std::function<std::pair<std::string, std::string>(std::string_view key, std::string_view src_tag,
                                                       std::string_view dest_tag)>;

struct Meta {
  FieldMappingFunc KeyNameMapping;  // may be empty
  const void* Context = nullptr;    // the caller's context value, opaque here
};

class Converter;
class ScopeImpl;

// What every conversion function receives.
class Scope {
 public:
  virtual ~Scope() = default;
  // Converts a nested pair through the full dispatch.
  virtual base::Status Convert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, uint32_t flags) = 0;
  virtual base::Status DefaultConvert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst,
                                      uint32_t flags) = 0;
  virtual std::string_view SrcTag() const = 0;
  virtual std::string_view DestTag() const = 0;
  virtual uint32_t Flags() const = 0;
  virtual const Meta* GetMeta() const = 0;

  template <typename In, typename Out>
  base::Status Convert(const In& in, Out* out, uint32_t flags) {
    return Convert(reflect::TypeOf<In>(), &in, reflect::TypeOf<Out>(), out, flags);
  }
};

// A conversion function over untyped values of its registered types.
using ConversionFunc = std::function<base::Status(const void* src, void* dst, Scope& scope)>;
// Tried before every Convert; returns true when it handled the pair.
using GenericConversionFunc =
    std::function<bool(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, Scope& scope, base::Status* err)>;
using NameFunc = std::function<std::string(const TypeInfo*)>;
// Receives every dispatch trace when set.
using DebugLogger = std::function<void(const std::string&)>;

using TypePair = std::pair<const TypeInfo*, const TypeInfo*>;
using TypeNamePair = std::pair<const TypeInfo*, std::string>;

class ConversionFuncs {
 public:
  void Add(const TypeInfo* in, const TypeInfo* out, ConversionFunc fn) { fns_[{in, out}] = std::move(fn); }
  // Every entry of this and then of other; other wins on a shared pair.
  ConversionFuncs Merge(const ConversionFuncs& other) const;
  const ConversionFunc* Find(const TypeInfo* in, const TypeInfo* out) const;

 private:
  std::map<TypePair, ConversionFunc> fns_;
};

class Converter {
 public:
  // An empty name function uses the types' own names.
  explicit Converter(NameFunc name_func = {});

  void RegisterConversionFunc(const TypeInfo* in, const TypeInfo* out, ConversionFunc fn);
  void RegisterGeneratedConversionFunc(const TypeInfo* in, const TypeInfo* out, ConversionFunc fn);
  template <typename In, typename Out>
  void RegisterConversionFunc(std::function<base::Status(const In&, Out&, Scope&)> fn) {
    RegisterConversionFunc(reflect::TypeOf<In>(), reflect::TypeOf<Out>(), Wrap<In, Out>(std::move(fn)));
  }
  template <typename In, typename Out>
  void RegisterGeneratedConversionFunc(std::function<base::Status(const In&, Out&, Scope&)> fn) {
    RegisterGeneratedConversionFunc(reflect::TypeOf<In>(), reflect::TypeOf<Out>(), Wrap<In, Out>(std::move(fn)));
  }
  void RegisterIgnoredConversion(const TypeInfo* from, const TypeInfo* to);
  bool IsConversionIgnored(const TypeInfo* in, const TypeInfo* out) const;
  // Hand-registered functions only.
  bool HasConversionFunc(const TypeInfo* in, const TypeInfo* out) const;
  // Fills the destination member `dest_name` (of type dest_type) from the
  // source member `src_name` instead of by name.
  void SetStructFieldCopy(const TypeInfo* src_type, std::string src_name, const TypeInfo* dest_type,
                          std::string dest_name);
  void RegisterInputDefaults(const TypeInfo* in, FieldMappingFunc fn, uint32_t default_flags);
  void AddGenericConversionFunc(GenericConversionFunc fn);
  // A converter sharing everything but the hand-registered functions, which
  // are this converter's merged with fns.
  std::unique_ptr<Converter> WithConversions(const ConversionFuncs& fns) const;
  // The registered default flags (0 when none) and a Meta with the
  // registered key mapping of the input type.
  std::pair<uint32_t, Meta> DefaultMeta(const TypeInfo* in) const;
  void SetDebug(DebugLogger logger) { debug_ = std::move(logger); }

  base::Status Convert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, uint32_t flags,
                       const Meta* meta) const;
  // Without looking up a function for the outermost pair.
  base::Status DefaultConvert(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, uint32_t flags,
                              const Meta* meta) const;

  template <typename In, typename Out>
  base::Status Convert(const In& in, Out* out, uint32_t flags = 0, const Meta* meta = nullptr) const {
    return Convert(reflect::TypeOf<In>(), &in, reflect::TypeOf<Out>(), out, flags, meta);
  }

  std::string TypeName(const TypeInfo* t) const;

 private:
  friend class ScopeImpl;
  struct Shared {
    ConversionFuncs generated;
    std::set<TypePair> ignored;
    std::map<TypeNamePair, std::vector<TypeNamePair>> field_dests;
    std::map<TypeNamePair, std::vector<TypeNamePair>> field_sources;
    std::map<const TypeInfo*, FieldMappingFunc> input_mapping;
    std::map<const TypeInfo*, uint32_t> input_flags;
  };

  template <typename In, typename Out>
  static ConversionFunc Wrap(std::function<base::Status(const In&, Out&, Scope&)> fn) {
    return [fn = std::move(fn)](const void* s, void* d, Scope& sc) {
      return fn(*static_cast<const In*>(s), *static_cast<Out*>(d), sc);
    };
  }

  using Step = base::Status (ScopeImpl::*)(const TypeInfo*, const void*, const TypeInfo*, void*);
  base::Status DoConversion(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst, uint32_t flags,
                            const Meta* meta, Step step) const;

  ConversionFuncs funcs_;
  std::shared_ptr<Shared> shared_;
  std::vector<GenericConversionFunc> generic_;
  DebugLogger debug_;
  NameFunc name_func_;
};

}  // namespace unicorv::machinery::conversion
