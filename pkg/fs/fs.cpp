/*
 * Holds the out-of-line parts of the file system interfaces and the name-ordered list that ReadDir
 * returns. Less, IsSorted and Sort all compare through NameLess, so a list that Sort has ordered
 * passes IsSorted. An index is checked before the vector is touched, and a bad one ends the
 * process.
 */
#include "pkg/fs/fs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quillon::fs {

InodeInfo::~InodeInfo() = default;
InodeHelper::~InodeHelper() = default;
DirEntry::~DirEntry() = default;
Dir::~Dir() = default;
FileSystem::~FileSystem() = default;

base::Result<bool> DirEntry::CheckReparsePointAllowed(const FileSystem& fsys) const {
  return fsys.CheckReparsePointAllowed(Path());
}

namespace {
[[noreturn]] void badIndex(size_t i, size_t n) {
  std::fprintf(stderr, "DirEntryList: index %zu outside a list of %zu entries\n", i, n);
  std::abort();
}
}  // namespace

// std::char_traits<char> compares as unsigned char, which is exactly the byte order of UTF-8 names.
bool NameLess(const std::string& a, const std::string& b) { return a.compare(b) < 0; }

const DirEntryPtr& DirEntryList::At(size_t i) const {
  // In an empty list even index 0 fails here, since 0 >= 0.
  if (i >= entries_.size()) badIndex(i, entries_.size());
  return entries_[i];
}

bool DirEntryList::Less(size_t i, size_t j) const { return NameLess(At(i)->Name(), At(j)->Name()); }

void DirEntryList::Swap(size_t i, size_t j) {
  if (i >= entries_.size()) badIndex(i, entries_.size());
  if (j >= entries_.size()) badIndex(j, entries_.size());
  std::swap(entries_[i], entries_[j]);
}

bool DirEntryList::IsSorted() const {
  return std::is_sorted(entries_.begin(), entries_.end(),
                        [](const DirEntryPtr& a, const DirEntryPtr& b) { return NameLess(a->Name(), b->Name()); });
}

void DirEntryList::Sort() {
  // Stable, so entries whose names compare equal keep their enumeration order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const DirEntryPtr& a, const DirEntryPtr& b) { return NameLess(a->Name(), b->Name()); });
}

}  // namespace quillon::fs
