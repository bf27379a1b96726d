#pragma once
// The per-user runtime directory that the programs and the simulated receiver
// meet in: window sockets, the receiver's serial and parallel endpoints.
//
// It is $XDG_RUNTIME_DIR/jaq, or /tmp/jaq-<uid> when XDG_RUNTIME_DIR is not
// set. The directory is created with mode 0700 when missing; an existing one
// must be a real directory (not a symlink) owned by this user with no access
// for group or others, otherwise it is refused, because anything in it is
// trusted to come from this user.

#include <string>

namespace runtimedir {

// The directory's path, created and checked. Throws std::runtime_error with a
// message naming the path when it cannot be created or is not safe to use.
std::string Path();

// Path() + "/" + name.
std::string File(const std::string& name);

}  // namespace runtimedir
