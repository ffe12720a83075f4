/*
 * Keeps one table of documentation texts for each option record and finds it by the record's
 * reflected type. OptionDocsOf compares the given type with the five known ones and calls the
 * matching accessor, which builds its table on the first call and returns the same one afterwards.
 * The keys are the JSON member names declared in the record tables, so a member that is added or
 * renamed there needs its text changed here as well.
 */
#include "machinery/apis/meta/v1/option_docs.h"

#include "machinery/apis/meta/v1/types.h"

namespace unicorv::machinery::apis::meta::v1 {

namespace {

// The version texts of lists, watches and gets read alike: the three cases
// the storage tells apart.
constexpr char kResourceVersionDoc[] =
    "Which version of the data to read: empty reads the store itself, \"0\" accepts whatever the server has "
    "cached, and any other version asks for an answer no older than it; a watch sends the changes made after it.";
// Shared by the list and get tables, so the parameter reads the same in both.
constexpr char kIncludeUninitializedDoc[] =
    "Whether objects that still have initializers pending are answered too; by default they are left out.";

const OptionDocTable& ListDocs() {
  // The table is allocated once and never deleted, so pointers handed out by OptionDocsOf stay
  // valid until the process ends, even while static objects are being destroyed.
  static const auto* t = new OptionDocTable{
      {"labelSelector", "Answers only the objects whose labels match this selector; empty matches every object."},
      {"fieldSelector", "Answers only the objects whose fields match this selector; empty matches every object."},
      {"includeUninitialized", kIncludeUninitializedDoc},
      {"watch", "When true, the answer is a stream of the changes to the matching objects instead of a list."},
      {"resourceVersion", kResourceVersionDoc},
      {"timeoutSeconds", "How many seconds the list or watch call may run before the server ends it."},
  };
  return *t;
}

const OptionDocTable& GetDocs() {
  // Only members that GetOptions itself has belong here; the inlined kind and apiVersion get no
  // text in any of these tables.
  static const auto* t = new OptionDocTable{
      {"resourceVersion", kResourceVersionDoc},
      {"includeUninitialized", kIncludeUninitializedDoc},
  };
  return *t;
}

const OptionDocTable& ExportDocs() {
  static const auto* t = new OptionDocTable{
      {"export", "When true, the object is answered without the fields that users cannot set themselves."},
      {"exact", "When true, an exported object keeps the fields tied to this cluster, such as its namespace."},
  };
  return *t;
}

const OptionDocTable& DeleteDocs() {
  // The quoted policy names are the values a client sends, so they have to keep their exact
  // spelling and case.
  static const auto* t = new OptionDocTable{
      {"gracePeriodSeconds",
       "How many seconds the object is given before it is removed: zero removes it at once, and without a value "
       "the kind's own default applies."},
      {"preconditions", "Conditions the object must meet for the deletion to go ahead; otherwise it is refused "
                        "with a conflict."},
      {"orphanDependents",
       "The older switch for dependents: true leaves them in place by adding the \"orphan\" finalizer, false "
       "removes it; it may not be given together with propagationPolicy."},
      {"propagationPolicy",
       "How the collector treats the object's dependents: \"Orphan\" leaves them, \"Background\" removes them "
       "after the object, \"Foreground\" removes them before it."},
  };
  return *t;
}

// The nested record has its own table, because DeleteDocs describes preconditions only as a whole.
const OptionDocTable& PreconditionDocs() {
  static const auto* t = new OptionDocTable{
      {"uid", "The UID the object must have for the deletion to go ahead."},
  };
  return *t;
}

}  // namespace

// A type is recognised by the address of its TypeInfo, not by its name, so a record of the same
// name elsewhere gets no table. Only the table that is asked for gets built.
const OptionDocTable* OptionDocsOf(const reflect::TypeInfo* t) {
  if (t == nullptr) return nullptr;
  if (t == reflect::TypeOf<ListOptions>()) return &ListDocs();
  if (t == reflect::TypeOf<GetOptions>()) return &GetDocs();
  if (t == reflect::TypeOf<ExportOptions>()) return &ExportDocs();
  if (t == reflect::TypeOf<DeleteOptions>()) return &DeleteDocs();
  if (t == reflect::TypeOf<Preconditions>()) return &PreconditionDocs();
  return nullptr;
}

}  // namespace unicorv::machinery::apis::meta::v1
