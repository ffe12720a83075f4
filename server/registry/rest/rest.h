// The REST storage interfaces: a resource path serves a verb when its storage
// implements the matching interface, and the endpoint installer finds out by
// asking (dynamic_cast). One storage usually implements several of them; the
// generic registry store implements StandardStorage, Exporter and
// TableConvertor.
//
// Every operation takes the request context first. Failures are API status
// errors (machinery/api/errors) or plain errors, returned beside the result.
//
// Thread safety: a storage is shared by every request of its resource;
// implementations take any number of concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/http/handler.h"
#include "base/http/ready_body.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/apis/meta/v1alpha1/types.h"
#include "machinery/runtime/object.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/framer/io.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/url.h"
#include "machinery/watch/watch.h"
#include "server/endpoints/request/context.h"

namespace unicorv::server::registry::rest {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metav1alpha1 = ::unicorv::machinery::apis::meta::v1alpha1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
namespace runtime = ::unicorv::machinery::runtime;

using Context = ::unicorv::server::endpoints::request::Context;
using Error = ::unicorv::machinery::util::errors::Error;
using runtime::ObjectPtr;
using WatchPtr = std::shared_ptr<machinery::watch::Interface>;

// An object (or none) with the error of the call that made it.
using ObjectResult = std::pair<ObjectPtr, Error>;

// What Update answers: the stored object and whether the update created it.
struct UpdateResult {
  ObjectPtr object;
  bool created = false;
  Error err;
};

// What a graceful Delete answers: the deleted object (or a success Status),
// or, when the object was only marked for deletion, its updated state.
struct DeleteResult {
  ObjectPtr object;
  bool deleted_immediately = false;
  Error err;
};

// A new options object for a verb that takes options of its own (get with
// options, connect), and the one query parameter that may come as the last
// path segment instead.
struct OptionsSpec {
  ObjectPtr options;
  bool path_parameter = false;
  std::string path_name;
};

// Every storage: makes new empty objects of the resource's kind.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual ObjectPtr New() const = 0;
};

// The kind under which the API presents the path's objects, when it differs
// from the kind of New().
class KindProvider {
 public:
  virtual ~KindProvider() = default;
  virtual std::string Kind() const = 0;
};

class ShortNamesProvider {
 public:
  virtual ~ShortNamesProvider() = default;
  virtual std::vector<std::string> ShortNames() const = 0;
};

class CategoriesProvider {
 public:
  virtual ~CategoriesProvider() = default;
  virtual std::vector<std::string> Categories() const = 0;
};

// Whether the resource's objects live in a namespace.
class Scoper {
 public:
  virtual ~Scoper() = default;
  virtual bool NamespaceScoped() const = 0;
};

// `options` may be null (no options given).
class Lister : public virtual Storage {
 public:
  virtual ObjectPtr NewList() const = 0;
  virtual ObjectResult List(const Context& ctx, const metainternalversion::ListOptions* options) const = 0;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual ObjectResult Export(const Context& ctx, const std::string& name,
                              const metav1::ExportOptions& options) const = 0;
};

// What a get without waiting for the store is answered with.
using GotFunc = std::function<void(ObjectResult)>;

class Getter : public virtual Storage {
 public:
  virtual ObjectResult Get(const Context& ctx, const std::string& name, const metav1::GetOptions& options) const = 0;
  // Get without waiting for the store, for a write that reads first: `done`
  // gets what Get returns, posted to `then` once the store answered, or on
  // this thread before the call returns. The default is Get on this thread.
  virtual void GetAsync(const Context& ctx, const std::string& name, const metav1::GetOptions& options,
                        std::shared_ptr<base::Executor> then, GotFunc done) const {
    (void)then;
    done(Get(ctx, name, options));
  }
};

// A get that takes an options object of the resource's own (logs of a pod).
class GetterWithOptions : public virtual Storage {
 public:
  virtual ObjectResult Get(const Context& ctx, const std::string& name, const ObjectPtr& options) const = 0;
  virtual OptionsSpec NewGetOptions() const = 0;
};

class TableConvertor {
 public:
  virtual ~TableConvertor() = default;
  // `table_options` may be null.
  virtual std::pair<metav1alpha1::Table, Error> ConvertToTable(const Context& ctx, const ObjectPtr& object,
                                                               const ObjectPtr& table_options) const = 0;
};

// A delete without options; the installer wraps it in GracefulDeleteAdapter.
class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual ObjectResult Delete(const Context& ctx, const std::string& name) const = 0;
};

// `options` may be null (no options given).
// What a delete without waiting for the store is answered with.
using DeletedFunc = std::function<void(DeleteResult)>;

class GracefulDeleter {
 public:
  virtual ~GracefulDeleter() = default;
  virtual DeleteResult Delete(const Context& ctx, const std::string& name,
                              const metav1::DeleteOptions* options) const = 0;
  // Delete without waiting for the store: `done` gets what Delete returns,
  // posted to `then` once the store answered, or on this thread before the
  // call returns. The default is Delete on this thread.
  virtual void DeleteAsync(const Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                           std::shared_ptr<base::Executor> then, DeletedFunc done) const {
    (void)then;
    done(Delete(ctx, name, options ? &*options : nullptr));
  }
};

// What a collection delete without waiting for the store is answered with.
using DeletedCollectionFunc = std::function<void(ObjectResult)>;

// Answers the list of what it deleted. Either option may be null.
class CollectionDeleter {
 public:
  virtual ~CollectionDeleter() = default;
  virtual ObjectResult DeleteCollection(const Context& ctx, const metav1::DeleteOptions* options,
                                        const metainternalversion::ListOptions* list_options) const = 0;
  // DeleteCollection without waiting for the store: `done` gets what
  // DeleteCollection returns, posted to `then` once the store answered, or
  // on this thread before the call returns. The default is DeleteCollection
  // on this thread.
  virtual void DeleteCollectionAsync(const Context& ctx, std::optional<metav1::DeleteOptions> options,
                                     std::optional<metainternalversion::ListOptions> list_options,
                                     std::shared_ptr<base::Executor> then, DeletedCollectionFunc done) const {
    (void)then;
    done(DeleteCollection(ctx, options ? &*options : nullptr, list_options ? &*list_options : nullptr));
  }
};

// What a create without waiting for the store is answered with.
using CreatedFunc = std::function<void(ObjectResult)>;

class Creater : public virtual Storage {
 public:
  virtual ObjectResult Create(const Context& ctx, const ObjectPtr& object, bool include_uninitialized) const = 0;
  // Create without waiting for the store: `done` gets what Create returns,
  // posted to `then` once the store answered, or on this thread before the
  // call returns. The default is Create on this thread.
  virtual void CreateAsync(const Context& ctx, const ObjectPtr& object, bool include_uninitialized,
                           std::shared_ptr<base::Executor> then, CreatedFunc done) const {
    (void)then;
    done(Create(ctx, object, include_uninitialized));
  }
};

// A create whose name comes from the path (subresources such as bindings).
class NamedCreater : public virtual Storage {
 public:
  virtual ObjectResult Create(const Context& ctx, const std::string& name, const ObjectPtr& object,
                              bool include_uninitialized) const = 0;
  // As Creater::CreateAsync.
  virtual void CreateAsync(const Context& ctx, const std::string& name, const ObjectPtr& object,
                           bool include_uninitialized, std::shared_ptr<base::Executor> then, CreatedFunc done) const {
    (void)then;
    done(Create(ctx, name, object, include_uninitialized));
  }
};

// The new state of an update, computed from the stored state: the update
// handler carries the decoded body, the patch handler the patch to apply.
// The storage may ask for it several times, each time with the latest
// stored object.
class UpdatedObjectInfo {
 public:
  virtual ~UpdatedObjectInfo() = default;
  // The UID the stored object must have, when the new state names one.
  virtual std::optional<metav1::Preconditions> Preconditions() const = 0;
  // `old` is the stored object, or null when there is none.
  virtual ObjectResult UpdatedObject(const Context& ctx, const ObjectPtr& old) const = 0;
};

// What an update without waiting for the store is answered with.
using UpdatedFunc = std::function<void(UpdateResult)>;

class Updater : public virtual Storage {
 public:
  virtual UpdateResult Update(const Context& ctx, const std::string& name, const UpdatedObjectInfo& info) const = 0;
  // Update without waiting for the store: `done` gets what Update returns,
  // posted to `then` once the store answered, or on this thread before the
  // call returns; `info` is asked on `then`'s threads. The default is
  // Update on this thread.
  virtual void UpdateAsync(const Context& ctx, const std::string& name, std::shared_ptr<const UpdatedObjectInfo> info,
                           std::shared_ptr<base::Executor> then, UpdatedFunc done) const {
    (void)then;
    done(Update(ctx, name, *info));
  }
};

class CreaterUpdater : public Creater, public Updater {};

class Patcher : public Getter, public Updater {};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // `options` may be null.
  virtual std::pair<WatchPtr, Error> Watch(const Context& ctx,
                                           const metainternalversion::ListOptions* options) const = 0;
};

// What a registry built on the generic store offers.
class StandardStorage : public Getter,
                        public Lister,
                        public Creater,
                        public Updater,
                        public GracefulDeleter,
                        public CollectionDeleter,
                        public Watcher {};

// Where a request for an object is to be sent, and how.
struct Location {
  machinery::util::net::Url url;
  std::shared_ptr<machinery::util::net::RoundTripper> transport;  // null: the default transport
};

class Redirector {
 public:
  virtual ~Redirector() = default;
  virtual std::pair<Location, Error> ResourceLocation(const Context& ctx, const std::string& id) const = 0;
};

// How a connect handler answers with an object or an error of the API.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Object(int status_code, const ObjectPtr& object) = 0;
  virtual void Error(const rest::Error& err) = 0;
  // What Error writes, written to the writer given instead, past the
  // handler call: for an answer made later. Null where it cannot be kept.
  using KeptError = std::function<void(base::http::ResponseWriter& w, const rest::Error& err)>;
  virtual KeptError Keep() { return nullptr; }
};

class Connecter : public virtual Storage {
 public:
  // The handler that serves the connection; it answers through `responder`
  // when it has to answer with an API object.
  virtual std::pair<base::http::Handler, Error> Connect(const Context& ctx, const std::string& id,
                                                        const ObjectPtr& options,
                                                        std::shared_ptr<Responder> responder) const = 0;
  virtual std::vector<std::string> ConnectMethods() const = 0;
  virtual OptionsSpec NewConnectOptions() const = 0;
};

// A stream that can hand what is left of it over to be read without
// waiting (an answer relayed from another server), so that the GET path
// relays it on the connections' loops and holds no thread while it waits;
// null when it cannot.
class LoopStream {
 public:
  virtual std::unique_ptr<base::http::ReadyBody> TakeReady() = 0;

 protected:
  ~LoopStream() = default;
};

// A stream's source opened without a thread waiting for it (another
// server's answer head), so that the GET path holds no handler thread
// while it waits.
struct LoopOpened {
  Error err;
  std::unique_ptr<base::http::ReadyBody> body;  // null without an error: an empty answer (204)
  std::string content_type;
};

class LoopOpener {
 public:
  // Whether OpenOnLoop can be used; otherwise InputStream is.
  virtual bool OpensOnLoop() const = 0;
  // `done` runs once on a loop with the result; it must not block.
  virtual void OpenOnLoop(std::stop_token gone, std::function<void(LoopOpened)> done) = 0;

 protected:
  ~LoopOpener() = default;
};

// A byte stream the caller reads and closes.
struct StreamResult {
  std::unique_ptr<machinery::util::framer::ReadCloser> stream;
  bool flush = false;
  std::string content_type;
  Error err;
};

// An object that answers with a stream of bytes instead of its encoding (the
// log of a container).
class ResourceStreamer {
 public:
  virtual ~ResourceStreamer() = default;
  virtual StreamResult InputStream(const std::string& api_version, const std::string& accept) = 0;
};

// A GET with options whose answer is a byte stream in place of an object:
// the GET path streams what GetStream returns.
class StreamingGetter : public virtual GetterWithOptions {
 public:
  virtual std::pair<std::shared_ptr<ResourceStreamer>, Error> GetStream(const Context& ctx, const std::string& name,
                                                                        const ObjectPtr& options) const = 0;
};

class StorageMetadata {
 public:
  virtual ~StorageMetadata() = default;
  // Media types the verb's response may have beyond the serializers' own.
  virtual std::vector<std::string> ProducesMIMETypes(const std::string& verb) const = 0;
  // An object that documents the verb's response, or null.
  virtual ObjectPtr ProducesObject(const std::string& verb) const = 0;
};

// A GracefulDeleter over a Deleter: the options are ignored and every
// successful delete is immediate.
class GracefulDeleteAdapter final : public GracefulDeleter {
 public:
  explicit GracefulDeleteAdapter(std::shared_ptr<const Deleter> deleter) : deleter_(std::move(deleter)) {}
  DeleteResult Delete(const Context& ctx, const std::string& name,
                      const metav1::DeleteOptions* options) const override;

 private:
  std::shared_ptr<const Deleter> deleter_;
};

// A connect request presented as an object, for admission. It has no kind.
struct ConnectRequest {
  std::string Name;
  runtime::Object Options;
  std::string ResourcePath;
  bool operator==(const ConnectRequest&) const = default;
};
UNICORV_DECLARE_RECORD(ConnectRequest);

}  // namespace unicorv::server::registry::rest
