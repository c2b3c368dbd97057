#pragma once

#include <string>

namespace platform {

// POSIX shared-memory names. Every OS name this layer touches goes through here, so no name
// handed in (a "/", "..", a NUL, a very long one) can reach anything but a name of its own.

// Where glibc's shm_open keeps the objects: a name "/x" is the file kShmFolder + "/x".
inline constexpr char kShmFolder[] = "/dev/shm";

// "/" + name when the OS can take `name` as one shared-memory object name (not empty, no "/",
// no NUL, short enough); otherwise an empty string.
std::string posixShmName(const std::string &name);

// Why posixShmName refuses `name`, as the errno the OS gives for it: ENAMETOOLONG for a name
// that is too long, EINVAL otherwise; 0 when it is accepted.
int posixShmNameError(const std::string &name);

// A free-form object name made legal for shm_open: "\" (as in "Global\...") becomes "%5C" and
// "%" becomes "%25", so distinct names stay distinct. Anything else is kept, so a "/" in the
// name still makes posixShmName refuse it.
std::string escapeObjectName(const std::string &name);

}  // namespace platform
