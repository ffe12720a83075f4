/*
 * Encodes and decodes log records by way of protobuf's field presence: a field that has been set
 * is written even when it holds its default value.
 */
#include "hoard/hoardserver/hoardserverpb/request.h"

namespace unicorv::hoard::hoardserverpb {

void MarkRequestFields(Request* r) {
  // Setting a field to its own value changes only its presence. PrevExist and Refresh are not in
  // this list, since for them unset must stay distinct from false.
  r->set_id(r->id());
  r->set_method(r->method());
  r->set_path(r->path());
  r->set_val(r->val());
  r->set_dir(r->dir());
  r->set_prevvalue(r->prevvalue());
  r->set_previndex(r->previndex());
  r->set_expiration(r->expiration());
  r->set_wait(r->wait());
  r->set_since(r->since());
  r->set_recursive(r->recursive());
  r->set_sorted(r->sorted());
  r->set_quorum(r->quorum());
  r->set_time(r->time());
  r->set_stream(r->stream());
}

std::string EncodeRequest(const Request& r) {
  // The marking is done on a copy, so the caller's request keeps its own presence bits.
  Request copy = r;
  MarkRequestFields(&copy);
  return copy.SerializeAsString();
}

std::string EncodeMetadata(uint64_t node_id, uint64_t cluster_id) {
  Metadata m;
  m.set_nodeid(node_id);
  m.set_clusterid(cluster_id);
  return m.SerializeAsString();
}

base::Result<Metadata> DecodeMetadata(const std::string& data) {
  Metadata m;
  if (!m.ParseFromString(data)) return base::DataLoss("hoardserver: undecodable wal metadata");
  return m;
}

}  // namespace unicorv::hoard::hoardserverpb
