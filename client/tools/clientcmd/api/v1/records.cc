#include "client/tools/clientcmd/api/v1/types.h"

namespace unicorv::client::tools::clientcmd::api::v1 {

UNICORV_RECORD(NamedExtension,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Extension, "extension"))

UNICORV_RECORD(Preferences,
    UNICORV_FIELD(Colors, "colors,omitempty"),
    UNICORV_FIELD(Extensions, "extensions,omitempty"))

UNICORV_RECORD(Cluster,
    UNICORV_FIELD(Server, "server"),
    UNICORV_FIELD(InsecureSkipTLSVerify, "insecure-skip-tls-verify,omitempty"),
    UNICORV_FIELD(CertificateAuthority, "certificate-authority,omitempty"),
    UNICORV_FIELD(CertificateAuthorityData, "certificate-authority-data,omitempty"),
    UNICORV_FIELD(Extensions, "extensions,omitempty"))

UNICORV_RECORD(AuthProviderConfig,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Config, "config"))

UNICORV_RECORD(AuthInfo,
    UNICORV_FIELD(ClientCertificate, "client-certificate,omitempty"),
    UNICORV_FIELD(ClientCertificateData, "client-certificate-data,omitempty"),
    UNICORV_FIELD(ClientKey, "client-key,omitempty"),
    UNICORV_FIELD(ClientKeyData, "client-key-data,omitempty"),
    UNICORV_FIELD(Token, "token,omitempty"),
    UNICORV_FIELD(TokenFile, "tokenFile,omitempty"),
    UNICORV_FIELD(Impersonate, "as,omitempty"),
    UNICORV_FIELD(ImpersonateGroups, "as-groups,omitempty"),
    UNICORV_FIELD(ImpersonateUserExtra, "as-user-extra,omitempty"),
    UNICORV_FIELD(Username, "username,omitempty"),
    UNICORV_FIELD(Password, "password,omitempty"),
    UNICORV_FIELD(AuthProvider, "auth-provider,omitempty"),
    UNICORV_FIELD(Extensions, "extensions,omitempty"))

UNICORV_RECORD(Context,
    UNICORV_FIELD(Cluster, "cluster"),
    UNICORV_FIELD(AuthInfo, "user"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(Extensions, "extensions,omitempty"))

UNICORV_RECORD(NamedCluster,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Cluster, "cluster"))

UNICORV_RECORD(NamedAuthInfo,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(AuthInfo, "user"))

UNICORV_RECORD(NamedContext,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Context, "context"))

UNICORV_RECORD(Config,
    UNICORV_FIELD(Kind, "kind,omitempty"),
    UNICORV_FIELD(APIVersion, "apiVersion,omitempty"),
    UNICORV_FIELD(Preferences, "preferences"),
    UNICORV_FIELD(Clusters, "clusters"),
    UNICORV_FIELD(AuthInfos, "users"),
    UNICORV_FIELD(Contexts, "contexts"),
    UNICORV_FIELD(CurrentContext, "current-context"),
    UNICORV_FIELD(Extensions, "extensions,omitempty"))

}  // namespace unicorv::client::tools::clientcmd::api::v1
