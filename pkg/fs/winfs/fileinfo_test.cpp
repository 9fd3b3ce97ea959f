/*
 * Pins the derivations to literal values, so a changed bit, byte order or branch order shows up as
 * a failed comparison. Attribute words and tags go in through hand-filled FileInformation records,
 * and the results are checked through the mode, system mode and entity type in turn. Further tests
 * cover the ACL bytes, identifier assembly, path prefixing and error classification. No test
 * touches a real file; the inputs are built in memory.
 */
#include "pkg/fs/winfs/fileinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::winfs {
namespace {

// The system modes are decimal: 33206 is 0100666, 16895 is 040777 and 41398 is 0120666. In the
// mode column 0x1B6 is 0666 and 0x124 is 0444, with the type bits above them. A read-only folder
// gets 0444 | 0111 = 0555, hence 0x16D, while its system mode 16749 is 040555.
TEST(WinDerivations, ModeSystemModeAndEntityType) {
  struct Case {
    const char* what;
    std::string name;
    uint32_t attrs;
    uint32_t tag;
    fs::EntryMode mode;
    uint32_t sysMode;
    int type;
  } cases[] = {
      {"file", "a.txt", 0x20, 0, 0x1B6, 33206, tarselstat::FileType},
      {"read-only file", "a.txt", 0x21, 0, 0x124, 33060, tarselstat::FileType},
      {"folder", "d", 0x10, 0, 0x800001FF, 16895, tarselstat::DirType},
      {"read-only folder", "d", 0x11, 0, 0x8000016D, 16749, tarselstat::DirType},
      {"junction", "j", 0x410, IoReparseTagMountPoint, 0x080001B6, 41398, tarselstat::LinkType},
      {"folder symlink", "l", 0x410, IoReparseTagSymlink, 0x080001B6, 41398, tarselstat::LinkType},
      {"read-only symlink", "l", 0x421, IoReparseTagSymlink, 0x08000124, 41252, tarselstat::LinkType},
      {"deduplicated file", "big.vhd", 0x420, IoReparseTagDedup, 0x1B6, 33206, tarselstat::FileType},
      {"other folder reparse point", "od", 0x410, 0x9000601A, 0x800001FF, 16895, tarselstat::DirType},
      {"reparse bit without a tag", "x", 0x420, 0, 0x1B6, 33206, tarselstat::FileType},
      {"NUL device", "NUL", 0x20, 0, 0x042001B6, 33206, tarselstat::UnknownType},
      {"nul device, any case", "nUl", 0, 0, 0x042001B6, 33206, tarselstat::UnknownType},
      {"not the device", "NULL", 0x20, 0, 0x1B6, 33206, tarselstat::FileType},
  };
  // The system mode and entity type are computed from fi.Mode() rather than from the expected
  // column, so the chain is tested as callers run it. A wrong mode can therefore fail several
  // checks of one case.
  for (const auto& c : cases) {
    FileInformation fi;
    fi.Filename = c.name;
    fi.Data.FileAttributes = c.attrs;
    fi.ReparseTag = c.tag;
    EXPECT_EQ(fi.Mode(), c.mode) << c.what;
    EXPECT_EQ(sysModeFromWindowsAttributes(c.attrs, fi.Mode()), c.sysMode) << c.what;
    EXPECT_EQ(getEntityType(fi.Mode()), c.type) << c.what;
    EXPECT_EQ(fi.IsDir(), c.type == tarselstat::DirType) << c.what;
  }
  // ModeFromAttributes never yields a socket, so the table cannot reach this mode; it has a type
  // bit but is neither folder nor link.
  EXPECT_EQ(getEntityType(fs::ModeSocket), tarselstat::UnknownType);
}

TEST(WinDerivations, FileInformationRecord) {
  FileInformation fi;
  fi.Filename = "f";
  // The last two values are the high and low size halves: 1 * 2^32 + 2 = 4294967298. The tick
  // constant is the distance from 1601 to 1970, which leaves 15 ticks of 100 ns.
  fi.Data = {0x20, 1, 2, 116444736000000000 + 15, 1, 2};  // last write: 1970-01-01 plus 1.5 microseconds
  EXPECT_EQ(fi.Size(), 4294967298);
  EXPECT_EQ(fi.ModTime().time_since_epoch().count(), 15);
  const auto rec = fi.Sys();
  const auto* data = std::any_cast<FileAttributeData>(&rec);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->FileAttributes, 0x20u);

  // Data keeps its defaults here, so these results come from the HasData checks; the name is still
  // available.
  const FileInformation empty = FileInformation::Empty("gone");
  EXPECT_EQ(empty.Name(), "gone");
  EXPECT_EQ(empty.Mode(), 0u);
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_FALSE(empty.IsDir());
  EXPECT_EQ(empty.ModTime(), base::TimePoint{});
  EXPECT_FALSE(empty.Sys().has_value());
}

// Refuses each write and counts the attempts, so a test can tell whether Marshal went on after an
// error.
class failingWriter final : public tarselstat::Writer {
 public:
  base::Error Write(std::string_view) override {
    calls++;
    return base::Error(base::ErrorKind::kIO, "disk full");
  }
  int calls = 0;
};

TEST(WinDerivations, ACLMarshalBytesAndMDAttr) {
  std::string out;
  tarselstat::BufferWriter w(out);
  ASSERT_TRUE(WinACL(",7").Marshal(w).ok());
  // Length 2, then the comma (0x2C) and '7' (0x37). The explicit count 6 is needed because the
  // literal contains zero bytes, which would otherwise end the string early.
  EXPECT_EQ(out, std::string("\x02\x00\x00\x00\x2C\x37", 6));

  out.clear();
  // 300 is 0x12C, so two length bytes are non-zero and a swapped order would show; 4 + 300 gives
  // the 304 bytes.
  const std::string sddl(300, 'A');
  ASSERT_TRUE(WinACL(sddl).Marshal(w).ok());
  EXPECT_EQ(out.substr(0, 4), std::string("\x2C\x01\x00\x00", 4)) << "length is little-endian";
  EXPECT_EQ(out.size(), 304u);

  failingWriter fw;
  EXPECT_EQ(WinACL(",7").Marshal(fw).message(), "disk full");
  EXPECT_EQ(fw.calls, 1) << "stops at the first write error";

  FileInformation fi;
  fi.Filename = "f";
  fi.Data.FileAttributes = 0x21;
  // The system mode (33060 is 0100444) and entity type are stored as passed in, whereas MDAttrOf
  // reads the attribute word through the copied FileInformation.
  const WinStat st(fi, "C:\\f", 33060, tarselstat::FileType, std::make_shared<WinACL>(",7"));
  EXPECT_EQ(MDAttrOf(st), 0x21u);
  const auto self = st.ACL()->Sys();
  // The cast must name the exact pointer type: Sys() is const, so it stores a const WinACL*.
  EXPECT_NE(std::any_cast<const WinACL*>(&self), nullptr);
}

TEST(WinDerivations, FileIdentifiers) {
  // The high half contributes 0x10000 * 2^32 = 2^48, and the low half adds 42.
  EXPECT_EQ(NtfsInode(0x00010000, 0x0000002A), fs::Inode(281474976710698, 0));
  EXPECT_EQ(NtfsInode(0xFFFFFFFF, 0xFFFFFFFF), fs::Inode(-1, 0)) << "same 64-bit pattern";
  std::array<uint8_t, 16> id{};
  // Each byte equals its index, so the expected halves spell out which position every byte lands
  // in.
  for (size_t i = 0; i < 16; i++) id[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(RefsInode(id), fs::Inode(0x0706050403020100, 0x0F0E0D0C0B0A0908));
  // Byte 15 is the most significant byte of the high half, so 0x80 sets its sign bit.
  id[15] = 0x80;
  EXPECT_LT(RefsInode(id).High(), 0) << "signed halves";
  EXPECT_EQ(inodeHelper().GetInodeInfo("C:\\anything"), fs::Inode(0, 0));
}

TEST(WinDerivations, LongPathPrefixAndIsExist) {
  // 303 characters with the drive, past the classic 260-character limit; the short cases show that
  // the prefix does not depend on length.
  const std::string long300 = "C:\\" + std::string(300, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      // Every drive-absolute path, short or long, in either letter case.
      {"C:\\Users\\x", "\\\\?\\C:\\Users\\x"},
      {"C:\\", "\\\\?\\C:\\"},
      {long300, "\\\\?\\" + long300},
      // Names the system's normalisation would change keep their trailing dot or space and stay files.
      {"z:\\t\\dir.\\sp \\name.", "\\\\?\\z:\\t\\dir.\\sp \\name."},
      {"C:\\t\\con", "\\\\?\\C:\\t\\con"},
      {"C:\\t\\aux.txt", "\\\\?\\C:\\t\\aux.txt"},
      {"C:\\t\\...\\x..", "\\\\?\\C:\\t\\...\\x.."},
      // What the system would have resolved is resolved before the prefix turns that off.
      {"d:/a/./b/../c.txt", "\\\\?\\d:\\a\\c.txt"},
      {"C:\\a\\\\b\\", "\\\\?\\C:\\a\\b"},
      {"C:\\..\\a", "\\\\?\\C:\\a"},
      {"d:/" + std::string(300, 'b'), "\\\\?\\d:\\" + std::string(300, 'b')},
      // UNC paths take the UNC form of the prefix.
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"//server/share/a/../b.", "\\\\?\\UNC\\server\\share\\b."},
      {"\\\\server\\share", "\\\\?\\UNC\\server\\share"},
      // Already in a device or extended form: as given.
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\x.",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\x."},
      {"\\\\.\\C:", "\\\\.\\C:"},
      {"//?/C:/a", "//?/C:/a"},
      // Relative paths cannot be prefixed without the current folder.
      {"NUL", "NUL"},
      {"a\\b.", "a\\b."},
      {"\\a", "\\a"},
      {"C:a", "C:a"},
      {"", ""},
      {std::string(300, 'r'), std::string(300, 'r')},
  };
  for (const auto& c : cases) EXPECT_EQ(LongPath(c.in), c.out) << c.in;

  // Access denied and an invalid name count as existing, because neither error is of a not-found
  // kind.
  EXPECT_FALSE(IsExistError(base::Error::NotFound("gone", 2)));
  EXPECT_TRUE(IsExistError(base::Error::AccessDenied("denied", 5)));
  EXPECT_TRUE(IsExistError(base::Error::Invalid("bad name")));
}

}  // namespace
}  // namespace quillon::winfs
