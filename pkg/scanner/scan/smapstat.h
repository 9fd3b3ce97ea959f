// State-map records standing in for file-system objects: a stat record for deletions and replayed
// records, and a listing entry for the child folders a smart scan takes from the state map.
#pragma once

#include <string>

#include "pkg/fs/fs.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/tarselstat/tarselstat.h"

namespace quillon::scan {

// The stored 16-bit mode (type in bits 12-15) as a mode word: permissions kept, 0x4000 adds the directory
// bit, 0xA000 the symbolic-link bit, any other type none.
fs::EntryMode modeFromStored(uint32_t stored);

// A Stat backed by one state-map entry. Mode and SystemMode give the stored form unchanged; no ACL.
class SMapStat final : public tarselstat::Stat {
 public:
  explicit SMapStat(smap::Entry e);

  std::shared_ptr<const tarselstat::ACL> ACL() const override { return nullptr; }
  bool IsDir() const override { return entry.IsDir; }
  base::TimePoint ModTime() const override;
  fs::EntryMode Mode() const override { return entry.Mode; }
  const std::string& Name() const override { return name; }
  int64_t Size() const override { return entry.Size; }
  // The SMapStat itself.
  tarselstat::NativeRecord Sys() const override { return this; }
  uint32_t SystemMode() const override { return entry.Mode; }
  int Type() const override { return entry.IsDir ? tarselstat::DirType : tarselstat::FileType; }

  const smap::Entry entry;

 private:
  const std::string name;
};

// A listing entry made of a state-map entry and a fresh stat of the same name on disk.
class dirEntry final : public fs::DirEntry {
 public:
  dirEntry(fs::FileSystemPtr fs, std::string name, std::string ppath, fs::StatPtr stat, smap::Entry smapEntry)
      : fs(std::move(fs)), name(std::move(name)), ppath(std::move(ppath)), stat(std::move(stat)),
        smapEntry(std::move(smapEntry)) {}

  fs::EntryMode Mode() const override { return stat->Mode(); }
  const std::string& Name() const override { return name; }
  base::Result<fs::DirPtr> OpenDir() const override { return fs->OpenDir(Path()); }
  std::string Path() const override;
  base::Result<fs::StatPtr> Stat() const override { return stat; }
  // The state-map entry (smap::Entry).
  tarselstat::NativeRecord Sys() const override { return smapEntry; }

  const fs::FileSystemPtr fs;
  const std::string name;
  const std::string ppath;
  const fs::StatPtr stat;
  const smap::Entry smapEntry;
};

}  // namespace quillon::scan
