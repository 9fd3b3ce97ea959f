// The system device of Linux where no change recorder keeps a journal of the file set's file system: Init
// fails at the volume with kUnsupported (so the caller walks the tree instead), while file information comes
// from the file system it was given. Where a journal is kept (written here as the recorder writes it), Init
// judges the position the last backup kept by that journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/tempdir.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/writer.h"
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

// QUILLON_JOURNAL_ROOT set for the life of the object.
struct journalRootEnv {
  explicit journalRootEnv(const std::string& root) { ok = ::setenv("QUILLON_JOURNAL_ROOT", root.c_str(), 1) == 0; }
  ~journalRootEnv() { ::unsetenv("QUILLON_JOURNAL_ROOT"); }
  bool ok = false;
};

TEST(SystemDevice, InitJudgesThePositionByTheRecordersJournal) {
  base::TempDir tmp{"usndev-kept"};
  const std::string root = tmp.sub("journal");
  const std::string fset = tmp.sub("fset");
  std::filesystem::create_directory(fset);
  auto fsi = chjournal::DescribeFileSystem(fset);
  if (!fsi.ok()) GTEST_SKIP() << "the temporary folder's file system has no usable file handles: " << fsi.error().message();
  chjournal::Fd dir(::open(fset.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  if (!chjournal::OpenHandle(dir.get(), fsi->Root, O_PATH).ok()) {
    GTEST_SKIP() << "files cannot be opened by their handles here (CAP_DAC_READ_SEARCH)";
  }
  auto w = chjournal::Writer::Open(root, *fsi, {});
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Renew("the change recorder started").ok());
  // Three records of real files; the last one's name starts with bytes that read like a record's length, so
  // read from there it looks like a record the recorder has not finished.
  const std::string likeALength("\x48\x00\x00\x00" "abcd", 8);
  std::vector<uint64_t> seqs;
  std::vector<fs::Inode> ids;  // what the records' entries are told apart by: the name of the last is cut
  for (const std::string file : {"a", "b", "c"}) {
    std::ofstream(fset + "/" + file) << file;
    auto h = chjournal::HandleAt(dir.get(), file);
    ASSERT_TRUE(h.ok()) << h.error().message();
    chjournal::Record r;
    r.Mask = chjournal::kCreated;
    r.Object = *h;
    r.Parent = fsi->Root;
    r.Name = file == "c" ? likeALength : file;
    seqs.push_back((*w)->Next());
    ids.push_back(h->Identity());
    ASSERT_TRUE((*w)->Append(r).ok());
  }
  ASSERT_TRUE((*w)->Flush().ok());
  const uint64_t id = (*w)->ID();
  const uint64_t end = (*w)->Next();

  struct Case {
    const char* what;
    uint64_t start;
    std::optional<ErrorCode> want;
    std::vector<size_t> served;       // without a code: the records served, as indexes into seqs
    std::string nextSays;             // with a code: what the first Next reports
  };
  const std::string notAStart = " is not the start of a record";
  const Case cases[] = {
      {"the first record", seqs[0], std::nullopt, {0, 1, 2}, ""},
      {"an older record of the same journal", seqs[1], std::nullopt, {1, 2}, ""},
      {"the journal's end", end, std::nullopt, {}, ""},
      {"past the journal's end", end + 8, ErrorCode::LastUSNNotFound, {},
       "sequence " + std::to_string(end + 8) + " is past its end " + std::to_string(end)},
      {"inside a record", seqs[1] + 8, ErrorCode::LastUSNNotFound, {},
       "sequence " + std::to_string(seqs[1] + 8) + notAStart},
      {"off the records' 8-byte grid", seqs[0] + 4, ErrorCode::LastUSNNotFound, {},
       "sequence " + std::to_string(seqs[0] + 4) + notAStart},
      {"at the last record's name, which reads like an unfinished record", seqs[2] + 64,
       ErrorCode::LastUSNNotFound, {}, "sequence " + std::to_string(seqs[2] + 64) + notAStart},
  };
  const journalRootEnv env(root);
  ASSERT_TRUE(env.ok);
  const DevicePtr dev = NewSystemDevice(winfs::NewWinFS());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InitResult r = Init(dev, fset, true, id, static_cast<USN>(c.start));
    // Every case runs, whichever fails: a failed one goes on to the next.
    if (r.Reader == nullptr) {
      ADD_FAILURE() << "no reader: " << r.Err.message();
      continue;
    }
    EXPECT_EQ(r.Code, c.want);
    EXPECT_EQ(r.Reader->LastUSN(), static_cast<USN>(end));
    auto first = r.Reader->Next();
    if (c.want) {
      EXPECT_EQ(r.Err.message(), ErrorText(*c.want));
      // The reader says, if asked, why the journal cannot be read from there, in the journal's words.
      EXPECT_FALSE(first.ok());
      if (!first.ok()) {
        EXPECT_NE(first.error().message().find(c.nextSays), std::string::npos) << first.error().message();
      }
      continue;
    }
    EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    std::vector<fs::Inode> got, want;
    for (size_t i : c.served) want.push_back(ids[i]);
    for (auto e = std::move(first);; e = r.Reader->Next()) {
      EXPECT_TRUE(e.ok()) << e.error().message();
      if (!e.ok() || *e == nullptr) break;
      if (got.size() < want.size()) {
        EXPECT_EQ((*e)->Usn, static_cast<USN>(seqs[c.served[got.size()]]));
      }
      got.push_back((*e)->Ino);
    }
    EXPECT_EQ(got, want);
  }
}

// The bytes this process has read so far, by any read or pread (rchar in /proc/self/io).
uint64_t bytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A scan that finds nothing changed since the position it kept (the journal's end) reads about as much of a
// large journal as of a small one: the end is found from the writer's tail note, and the records from the
// kept position on, not by reading the newest segment from its start.
TEST(SystemDevice, AnEmptyScanReadsNoMoreOfALargeJournalThanOfASmallOne) {
  struct Case {
    const char* what;
    uint64_t records;  // bytes of records in the journal
    uint64_t read = 0; // what the scan read, measured
  };
  Case cases[] = {{"a journal of one record", 1}, {"a journal of 8 MiB", 8 << 20}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir tmp{"usndev-empty"};
    const std::string root = tmp.sub("journal");
    const std::string fset = tmp.sub("fset");
    std::filesystem::create_directory(fset);
    auto fsi = chjournal::DescribeFileSystem(fset);
    if (!fsi.ok()) GTEST_SKIP() << "the temporary folder's file system has no usable file handles";
    chjournal::Fd dir(::open(fset.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    if (!chjournal::OpenHandle(dir.get(), fsi->Root, O_PATH).ok()) {
      GTEST_SKIP() << "files cannot be opened by their handles here (CAP_DAC_READ_SEARCH)";
    }
    auto w = chjournal::Writer::Open(root, *fsi, {});
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE((*w)->Renew("the change recorder started").ok());
    chjournal::Record r;
    r.Mask = chjournal::kModified;
    r.Object = fsi->Root;
    r.Parent = fsi->Root;
    for (int i = 0; (*w)->Next() - (*w)->First() < c.records; i++) {
      r.Name = "file-" + std::to_string(i);
      ASSERT_TRUE((*w)->Append(r).ok());
    }
    ASSERT_TRUE((*w)->Flush().ok());

    const journalRootEnv env(root);
    ASSERT_TRUE(env.ok);
    const DevicePtr dev = NewSystemDevice(winfs::NewWinFS());
    const uint64_t before = bytesReadByProcess();
    InitResult res = Init(dev, fset, true, (*w)->ID(), static_cast<USN>((*w)->Next()));
    ASSERT_NE(res.Reader, nullptr) << res.Err.message();
    EXPECT_FALSE(res.Code.has_value()) << res.Err.message();
    EXPECT_EQ(res.Reader->LastUSN(), static_cast<USN>((*w)->Next()));
    auto e = res.Reader->Next();
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(*e, nullptr);
    c.read = bytesReadByProcess() - before;
  }
  // Beyond the small journal's: at most the records written since the last tail note, and a little slack.
  EXPECT_LE(cases[1].read, cases[0].read + chjournal::TailNoteEvery + 4096)
      << cases[0].read << " bytes read for the small journal";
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
