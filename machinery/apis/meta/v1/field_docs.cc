/*
 * Holds the descriptions of the metadata records and their fields, and finds them by record type
 * and wire name. Each record has a function owning one static table; DocsOf picks the table and
 * DocOf picks one text from it. Tables are built when first asked for and are not changed
 * afterwards, so callers can share them without copying. A missing record or field is an ordinary
 * outcome, given as a null pointer or an empty view, not as an error.
 */
#include "machinery/apis/meta/v1/field_docs.h"

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

const FieldDocs& TypeMetaDocs() {
  // The entry with the empty key describes the record as a whole; the others are keyed by wire
  // name, such as "apiVersion", and not by the C++ member name. Adjacent literals are joined with
  // nothing between them, so a piece that continues on the next line has to end with its own
  // space.
  static const FieldDocs d{
      {"", "The kind and API version of an object, written at the top level of every object so that a reader knows "
           "which schema the rest of it follows."},
      {"kind", "The kind of the object in CamelCase, the name of the schema within its group and version."},
      {"apiVersion", "The group and version of the schema the object is written in: \"group/version\", or the "
                     "version alone for the core group. Servers convert known versions to the one they store."},
  };
  return d;
}

const FieldDocs& ListMetaDocs() {
  // Local to the function, so it is built during the first call, once even when threads race, and
  // the returned reference outlives the call.
  static const FieldDocs d{
      {"", "Metadata of a list or of a result record: where it was read and at which version of the store."},
      {"selfLink", "The URL path of this list, set by the server; read only."},
      {"resourceVersion", "The version of the store this list was read at. Clients treat it as opaque and pass it "
                          "back unchanged to watch for the changes that follow; read only."},
  };
  return d;
}

const FieldDocs& ObjectMetaDocs() {
  // Two of the texts, for name and creationTimestamp, come from named constants, so they are
  // edited where those are defined. A key that does not match its wire name goes unnoticed here:
  // the lookup simply finds no text for that field.
  static const FieldDocs d{
      {"", "The metadata every stored object carries: its name and namespace, identity, version, timestamps, "
           "labels, annotations, owners and the steps of its life cycle."},
      {"name", kObjectMetaNameDoc},
      {"generateName", "A prefix from which the server makes a unique name, by appending a random suffix, when the "
                       "name is empty."},
      {"namespace", "The scope of the name; empty for kinds that do not live in namespaces. It cannot be changed."},
      {"selfLink", "The URL path of this object, set by the server; read only."},
      {"uid", "The identity of the object, unique in time and space and different for two objects of the same name "
              "made one after the other. Set by the server when the object is created; read only."},
      {"resourceVersion", "An opaque version of the object that changes whenever it does. Updates carrying it "
                          "succeed only while the stored object still has it, and watches start after it; clients "
                          "pass it back unchanged. Read only."},
      {"generation", "A sequence number of the desired state, raised by the server whenever the object's spec "
                     "changes; read only."},
      {"creationTimestamp", kObjectMetaCreationTimestampDoc},
      {"deletionTimestamp", "The time after which the object is removed, set by the server when a graceful "
                            "deletion is asked for and never moved later; the object stays readable until then and "
                            "until its finalizers are gone. Read only."},
      {"deletionGracePeriodSeconds", "The number of seconds the object is granted to end gracefully before it is "
                                     "removed; set together with deletionTimestamp. Read only."},
      {"labels", "Keys and values that organise and select objects; controllers and services find their objects "
                 "through them."},
      {"annotations", "Keys and values that tools and extensions keep on the object; they cannot be selected on."},
      {"ownerReferences", "The objects this object depends on. When every owner is gone the object is collected; "
                          "at most one owner is its managing controller."},
      {"initializers", "The initializers that have not acted on the object yet. While the list of pending ones is "
                       "not empty the object is hidden from ordinary lists and watches; absent or empty means the "
                       "object is initialized."},
      {"finalizers", "The components that must remove their entry before the object is removed from the store; the "
                     "server deletes the object once the list is empty."},
      {"clusterName", "The name of the cluster the object belongs to."},
  };
  return d;
}

// For the references inside an object's ownerReferences list. That field has an entry of its own
// in the ObjectMeta table, which describes the list, while this table describes one element of it.
const FieldDocs& OwnerReferenceDocs() {
  static const FieldDocs d{
      {"", "One owner of an object. The owner lives in the same namespace as the object, so the reference has no "
           "namespace."},
      {"apiVersion", "The API version of the owner."},
      {"kind", "The kind of the owner."},
      {"name", "The name of the owner."},
      {"uid", "The UID of the owner; an owner of the same name but another UID is not this owner."},
      {"controller", "True when this owner is the object's managing controller."},
      {"blockOwnerDeletion", "True: while the owner is being deleted in the foreground it stays in the store until "
                             "this reference is gone."},
  };
  return d;
}

// Describes the container stored under "initializers"; the elements of its pending list are a
// separate record with the table below.
const FieldDocs& InitializersDocs() {
  static const FieldDocs d{
      {"", "The initialization state of an object: which initializers are still to run and, on failure, why."},
      {"pending", "The initializers that must still act on the object, in the order they run; each removes its own "
                  "entry when done."},
      {"result", "Set, with status \"Failure\", when initialization failed; the object is then stored and deleted."},
  };
  return d;
}

const FieldDocs& InitializerDocs() {
  static const FieldDocs d{
      {"", "One pending initializer of an object."},
      {"name", "The name of the process responsible for this initialization."},
  };
  return d;
}

}  // namespace

// Compares type descriptors by address, which works because TypeOf yields the same descriptor for
// a type each time. A new record needs both a table above and a branch here; without the branch
// its table is never reached. Only the matching branch calls its table function, so asking for one
// record does not build the others.
const FieldDocs* DocsOf(const reflect::TypeInfo* record) {
  if (record == reflect::TypeOf<TypeMeta>()) return &TypeMetaDocs();
  if (record == reflect::TypeOf<ListMeta>()) return &ListMetaDocs();
  if (record == reflect::TypeOf<ObjectMeta>()) return &ObjectMetaDocs();
  if (record == reflect::TypeOf<OwnerReference>()) return &OwnerReferenceDocs();
  if (record == reflect::TypeOf<Initializers>()) return &InitializersDocs();
  if (record == reflect::TypeOf<Initializer>()) return &InitializerDocs();
  // Reached for a record type without a table; callers must test for null before using the result.
  return nullptr;
}

// An empty wire_name returns the description of the record itself: with ListMeta, "" gives the
// text about the list's metadata and "selfLink" the one about its URL path. The view points into a
// static table, so it needs no owner and stays usable while the program runs.
std::string_view DocOf(const reflect::TypeInfo* record, std::string_view wire_name) {
  const FieldDocs* docs = DocsOf(record);
  if (docs == nullptr) return {};
  auto it = docs->find(wire_name);
  // An unknown field yields an empty view, the same answer as an unknown record, so a caller
  // cannot tell the two apart; DocsOf can be asked when the difference matters.
  return it == docs->end() ? std::string_view() : it->second;
}

}  // namespace unicorv::machinery::apis::meta::v1
