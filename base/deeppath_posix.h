// Paths as long as a tree is deep (POSIX builds only).
//
// The kernel refuses a path of PATH_MAX bytes or more (ENAMETOOLONG), yet a tree may go much deeper: a
// folder can always be made, or moved, below one that is already deep. Such a path is reached in pieces:
// its folder is opened one piece at a time, each piece a run of whole elements shorter than PATH_MAX
// opened relative to the previous one, and the last element is then named relative to that folder with
// the *at form of the call.
#pragma once

#include <string>

namespace quillon::base {

// Where a *at call finds the entry a path names. Owns the folder it opened; neither copied nor moved.
//
// Symbolic links inside the folder part are followed, as the kernel follows them inside one path, so the
// call acts on exactly what it would act on if the kernel took the whole path; what happens to the last
// element is up to the call's own flags (AT_SYMLINK_NOFOLLOW and the like).
class PathAt {
 public:
  // A path the kernel takes whole costs nothing: Dir() is AT_FDCWD and Name() the path itself. A longer
  // one has its folder opened (O_PATH); when that fails, ok() is false and Errno() holds the error of the
  // element that failed (ENOENT, ENOTDIR, EACCES, ...), as the call by the whole path would have said.
  // Name() points into path, which must outlive this object.
  explicit PathAt(const std::string& path);
  explicit PathAt(std::string&&) = delete;
  ~PathAt();
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;

  bool ok() const { return err_ == 0; }
  int Errno() const { return err_; }
  int Dir() const { return dir_; }
  const char* Name() const { return name_; }

 private:
  int dir_;
  const char* name_;
  int err_ = 0;
};

}  // namespace quillon::base
