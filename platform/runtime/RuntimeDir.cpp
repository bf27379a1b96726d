/*
 * Creates the per-user runtime directory when it is missing and checks it before giving out its
 * path; File joins a name onto that path. Every call to Path or File repeats the creation and all
 * of the checks.
 */
#include "RuntimeDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace runtimedir {
namespace {

std::string BasePath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg) + "/jaq";
  // When XDG_RUNTIME_DIR is unset or empty, the user id keeps users apart: uid 1000 gives
  // /tmp/jaq-1000.
  return "/tmp/jaq-" + std::to_string(::getuid());
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("Runtime directory " + path + " " + why);
}

}  // namespace

std::string Path() {
  const std::string path = BasePath();
  // EEXIST is not an error here: whatever already exists at the path is judged by the checks
  // below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    Refuse(path, std::string("cannot be created: ") + std::strerror(errno));
  struct stat st {};
  // lstat, not stat, so a symlink is seen as itself and then fails the directory check.
  if (::lstat(path.c_str(), &st) != 0)
    Refuse(path, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) Refuse(path, "is not a directory");
  if (st.st_uid != ::getuid()) Refuse(path, "belongs to another user");
  if ((st.st_mode & 077) != 0) Refuse(path, "is open to other users");
  return path;
}

std::string File(const std::string& name) { return Path() + "/" + name; }

}  // namespace runtimedir
