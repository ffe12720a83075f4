/*
 * Builds one full storage for signing requests, then derives the status and approval storages from
 * it by swapping the update strategy.
 */
#include "pkg/registry/certificates/certificates/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/certificates/certificates/strategy.h"

namespace unicorv::pkg::registry::certificates::certificates::storage {

base::Result<CSRStorage> NewREST(groupkind::Getter getter) {
  auto kind = groupkind::KindOf<api::CertificateSigningRequest, api::CertificateSigningRequestList>(
      api::kGroupName, "certificatesigningrequests", Strategy(), GetAttrs());
  kind.short_names = {"csr"};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  auto main = groupkind::NewREST<api::CertificateSigningRequest, api::CertificateSigningRequestList>(std::move(getter), kind);
  // Returns before main is dereferenced, since a failed result holds no storage to copy from.
  if (!main.ok()) return main.status();
  // Both copies start from the same main storage, so a write through one path is visible through
  // the others.
  return CSRStorage{
      *main, std::make_shared<UpdateOnlyREST>(corestore::CopyWithUpdateStrategy(**main, StatusStrategy())),
      std::make_shared<UpdateOnlyREST>(corestore::CopyWithUpdateStrategy(**main, ApprovalStrategy()))};
}

}  // namespace unicorv::pkg::registry::certificates::certificates::storage
