/*
 * Derives what a stat record exposes from a raw attribute record, and packs file identifiers and
 * security text into fixed binary forms. Mode() passes name, attributes and reparse tag to
 * ModeFromAttributes; the resulting mode word is an input of sysModeFromWindowsAttributes and
 * getEntityType, so it has to be derived first.
 */
#include "pkg/fs/winfs/fileinfo.h"

#include <cstring>

namespace quillon::winfs {

base::TimePoint FileInformation::ModTime() const {
  if (!HasData) return base::TimePoint{};
  return base::FromFileTimeTicks(Data.LastWriteTime);
}

fs::EntryMode FileInformation::Mode() const {
  if (!HasData) return 0;
  return ModeFromAttributes(Filename, Data.FileAttributes, ReparseTag);
}

int64_t FileInformation::Size() const {
  if (!HasData) return 0;
  // Widening comes before the shift because shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(Data.FileSizeHigh) << 32) | Data.FileSizeLow);
}

tarselstat::NativeRecord FileInformation::Sys() const {
  if (!HasData) return {};
  return Data;
}

bool IsNulDevice(std::string_view name) {
  return name.size() == 3 && (name[0] == 'N' || name[0] == 'n') && (name[1] == 'U' || name[1] == 'u') &&
         (name[2] == 'L' || name[2] == 'l');
}

fs::EntryMode ModeFromAttributes(std::string_view name, uint32_t attributes, uint32_t reparseTag) {
  // The name wins over the attributes, so a read-only bit does not lower 0666 here.
  if (IsNulDevice(name)) return fs::ModeDevice | fs::ModeCharDevice | 0666;
  const fs::EntryMode perm = (attributes & FileAttributeReadonly) ? 0444 : 0666;
  // Tested before the directory bit because a junction carries both (0x410) and must come out as a
  // link; other tags fall through.
  if ((attributes & FileAttributeReparsePoint) &&
      (reparseTag == IoReparseTagSymlink || reparseTag == IoReparseTagMountPoint)) {
    return perm | fs::ModeSymlink;
  }
  if (attributes & FileAttributeDirectory) return perm | fs::ModeDir | 0111;
  return perm;
}

// Read-only comes from the attribute word, not from the mode's permission bits. Whatever is
// neither folder nor link, the NUL device included, counts as a regular file.
uint32_t sysModeFromWindowsAttributes(uint32_t attributes, fs::EntryMode mode) {
  const bool ro = (attributes & FileAttributeReadonly) != 0;
  if (fs::IsDirMode(mode)) return ro ? 040555 : 040777;
  if (mode & fs::ModeSymlink) return ro ? 0120444 : 0120666;
  return ro ? 0100444 : 0100666;
}

int getEntityType(fs::EntryMode mode) {
  if (fs::IsDirMode(mode)) return tarselstat::DirType;
  if ((mode & fs::ModeType) == 0) return tarselstat::FileType;
  if (mode & fs::ModeSymlink) return tarselstat::LinkType;
  return tarselstat::UnknownType;
}

fs::Inode NtfsInode(uint32_t fileIndexHigh, uint32_t fileIndexLow) {
  const uint64_t idx = (static_cast<uint64_t>(fileIndexHigh) << 32) | fileIndexLow;
  return fs::Inode(static_cast<int64_t>(idx), 0);
}

fs::Inode RefsInode(const std::array<uint8_t, 16>& fileId) {
  auto le64 = [&](size_t off) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v |= static_cast<uint64_t>(fileId[off + i]) << (8 * i);
    return static_cast<int64_t>(v);
  };
  return fs::Inode(le64(0), le64(8));
}

base::Error WinACL::Marshal(tarselstat::Writer& out) const {
  const auto n = static_cast<uint32_t>(StrSecDesc.size());
  const char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  // Returning here keeps the text from following a length that was not written.
  if (auto err = out.Write(std::string_view(len, 4)); !err.ok()) return err;
  return out.Write(StrSecDesc);
}

uint32_t MDAttrOf(const tarselstat::Stat& st) {
  // Kept in a local because data points into it; the cast gives null for another record type.
  const tarselstat::NativeRecord rec = st.Sys();
  const auto* data = std::any_cast<FileAttributeData>(&rec);
  return data ? data->FileAttributes : 0;
}

}  // namespace quillon::winfs
