// Inside the platform layer only: a path split for the *at calls, with no
// symbolic link followed below the confined root (files.h, SetConfinedRoot).
//
// A path of two or more components below the root has its directory opened
// beneath the root without following any link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one openat with O_NOFOLLOW per
// component where the kernel lacks openat2; ".." is refused), and its last
// component is then used with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW. Any other
// path (outside the root, or a file of the root itself such as config.ini)
// is used as given, relative to AT_FDCWD. Thread-safe.
#pragma once

#include <string>

namespace platform::internal {

class CAtPath {
  public:
    explicit CAtPath(const std::string& path);
    ~CAtPath();
    CAtPath(const CAtPath&) = delete;
    CAtPath& operator=(const CAtPath&) = delete;

    // False when the directory could not be opened safely; errno is set.
    bool Valid() const { return valid; }
    int Dir() const { return dirFd; }
    const char* Name() const { return name.c_str(); }
    bool Confined() const { return confined; }
    // Flags that keep the last component from being followed when confined.
    int OpenFlags() const;
    int StatFlags() const;

  private:
    int dirFd;
    bool ownsDir = false;
    bool confined = false;
    bool valid = true;
    std::string name;
};

// openat on the path with O_CLOEXEC (and O_NOFOLLOW when confined), EINTR
// retried; -1 with errno set on failure.
int OpenConfined(const std::string& path, int flags, unsigned mode = 0);

}  // namespace platform::internal
