/*
 * Ties each field of Info to its JSON key, so that reflect::ToJson and reflect::FromJson can
 * convert the record; a renamed key changes the served JSON.
 */
#include "machinery/version/version.h"

namespace unicorv::machinery::version {

UNICORV_RECORD(Info,
    UNICORV_FIELD(Major, "major"),
    UNICORV_FIELD(Minor, "minor"),
    UNICORV_FIELD(GitVersion, "gitVersion"),
    UNICORV_FIELD(GitCommit, "gitCommit"),
    UNICORV_FIELD(GitTreeState, "gitTreeState"),
    UNICORV_FIELD(BuildDate, "buildDate"),
    UNICORV_FIELD(GoVersion, "goVersion"),
    UNICORV_FIELD(Compiler, "compiler"),
    UNICORV_FIELD(Platform, "platform"))

}  // namespace unicorv::machinery::version
