/*
 * Answers questions about records through their type description and about paths through system
 * calls. The two existence checks share one helper and differ only in whether a final link is
 * followed. The directory listing gives names and a status together, so a caller must look at
 * both.
 */
#include "pkg/util/util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace unicorv::pkg::util {

bool AllPtrFieldsNil(const machinery::reflect::TypeInfo* t, const void* record) {
  // A type that is no record has no fields to check and also gives true.
  if (!record || !t->record) return true;
  for (const auto& f : t->record->fields) {
    const machinery::reflect::TypeInfo* ft = f.type();
    if (ft->kind == machinery::reflect::Kind::kOptional && ft->opt.has(f.Get(record))) return false;
  }
  return true;
}

namespace {

base::Result<bool> Exists(const std::string& path, bool follow) {
  struct stat st;
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r == 0) return true;
  // Only ENOENT means absent; a path running through a regular file fails with ENOTDIR and is an
  // error.
  if (errno == ENOENT) return false;
  return base::ErrnoStatus(errno, "stat " + path);
}

}  // namespace

base::Result<bool> FileExists(const std::string& path) { return Exists(path, true); }
base::Result<bool> FileOrSymlinkExists(const std::string& path) { return Exists(path, false); }

DirNames ReadDirNoStat(const std::string& dir) {
  std::string path = dir.empty() ? "." : dir;
  DirNames out;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    out.err = base::ErrnoStatus(errno, "open " + path);
    return out;
  }
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) out.err = base::ErrnoStatus(errno, "readdir " + path);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

}  // namespace unicorv::pkg::util
