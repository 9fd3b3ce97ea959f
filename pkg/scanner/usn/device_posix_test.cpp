// The system device of Linux where no change recorder keeps a journal of the file set's file system: Init
// fails at the volume with kUnsupported (so the caller walks the tree instead), while file information comes
// from the file system it was given.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/tempdir.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/usn/usn.h"

namespace quillon::usn {
namespace {

TEST(SystemDevice, InitFailsAtTheVolumeWithUnsupported) {
  base::TempDir journals{"usndev-journals"};
  base::TempDir fset{"usndev-fset"};
  ASSERT_EQ(::setenv("QUILLON_JOURNAL_ROOT", journals.str().c_str(), 1), 0);
  const InitResult res = Init(NewSystemDevice(winfs::NewWinFS()), fset.str(), true, 1, 0);
  ::unsetenv("QUILLON_JOURNAL_ROOT");
  EXPECT_EQ(res.Reader, nullptr);
  EXPECT_FALSE(res.Code.has_value());
  ASSERT_FALSE(res.Err.ok());
  EXPECT_EQ(res.Err.kind(), base::ErrorKind::kUnsupported);
  EXPECT_NE(res.Err.message().find("no change journal is kept of its file system"), std::string::npos)
      << res.Err.message();
}

TEST(SystemDevice, FileInfoIsWhatLstatReads) {
  base::TempDir tmp{"usndev"};
  const std::string file = tmp.sub("a.txt");
  std::ofstream(file) << "hello";
  std::ofstream(tmp.sub(".hidden")) << "";
  ASSERT_EQ(::chmod(tmp.sub(".hidden").c_str(), 0444), 0);
  std::filesystem::create_directory(tmp.sub("dir"));
  std::filesystem::create_symlink(file, tmp.sub("link"));
  const auto fsys = winfs::NewWinFS();
  const DevicePtr dev = NewSystemDevice(fsys);
  for (const std::string& p : {file, tmp.sub(".hidden"), tmp.sub("dir"), tmp.sub("link")}) {
    auto got = dev->FileInfo(p);
    auto want = FileInfoByLstat(*fsys, p);
    ASSERT_TRUE(got.ok() && want.ok()) << p;
    EXPECT_EQ(got->Filename, want->Filename);
    EXPECT_EQ(got->Data.FileAttributes, want->Data.FileAttributes) << p;
    EXPECT_EQ(got->ReparseTag, want->ReparseTag) << p;
    EXPECT_EQ(got->Data.FileSizeLow, want->Data.FileSizeLow) << p;
    EXPECT_EQ(got->Data.LastWriteTime, want->Data.LastWriteTime) << p;
    EXPECT_EQ(got->Mode(), want->Mode()) << p;
  }
  EXPECT_TRUE(dev->FileInfo(tmp.sub("missing")).error().IsNotFound());
}

}  // namespace
}  // namespace quillon::usn
