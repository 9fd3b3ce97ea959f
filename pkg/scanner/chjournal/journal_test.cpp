// The writer and the reader on real files in a temporary folder: what a reader finds while a writer keeps the
// journal, after it closed it, after it died, after a renewal and after trimming; torn and damaged files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/chjournal/files_internal.h"
#include "pkg/scanner/chjournal/format.h"
#include "pkg/scanner/chjournal/writer.h"

namespace quillon::chjournal {
namespace {

Record recordNamed(const std::string& name, uint32_t mask = kCreated);

// A journal root and a "watched" folder standing for the mount point, both in one temporary folder.
struct Fixture {
  base::TempDir tmp{"chjournal"};
  std::string root = tmp.sub("journal");
  std::string mount = tmp.sub("vol");
  FileSystemInfo fsi;

  Fixture() {
    std::filesystem::create_directory(mount);
    auto d = DescribeFileSystem(mount);
    if (d.ok()) fsi = *d;
  }
  bool usable() const { return fsi.Root.Size > 0; }
  std::string folder() const { return root + "/" + FolderName(mount); }

  // The smallest journal a writer accepts, in the smallest segments: trimming starts after a few records.
  static WriterOptions smallest() {
    WriterOptions opts;
    opts.MaxSize = MinMaxSize;
    opts.SegmentSize = MinSegmentSize;
    return opts;
  }
  std::unique_ptr<Writer> open(WriterOptions opts = {}) {
    auto w = Writer::Open(root, fsi, opts);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return w.ok() ? std::move(w).value() : nullptr;
  }
  // A writer that started the journal and flushed n records named prefix0, prefix1, ...; null on failure.
  std::unique_ptr<Writer> started(int n, const std::string& prefix);
  std::unique_ptr<Reader> reader() {
    auto r = Reader::ForPath(root, mount);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // The segment files of the folder, oldest first.
  std::vector<std::string> segments() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
      if (ParseSegmentName(e.path().filename().string())) out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::unique_ptr<Writer> Fixture::started(int n, const std::string& prefix) {
  auto w = open();
  if (!w || !w->Renew("start").ok()) return nullptr;
  for (int i = 0; i < n; i++) {
    if (!w->Append(recordNamed(prefix + std::to_string(i))).ok()) return nullptr;
  }
  return w->Flush().ok() ? std::move(w) : nullptr;
}

#define REQUIRE_HANDLES(f) \
  if (!(f).usable()) GTEST_SKIP() << "the temporary folder's file system has no usable file handles"

Record recordNamed(const std::string& name, uint32_t mask) {
  Record r;
  r.Mask = mask;
  r.TimeNs = 42;
  r.Object.Type = 1;
  r.Object.Size = 8;
  r.Object.Bytes[0] = static_cast<uint8_t>(name.size());
  r.Parent.Type = 1;
  r.Parent.Size = 8;
  r.Parent.Bytes[7] = 7;
  r.Name = name;
  return r;
}

// Flips a bit of the byte at offset at of the file.
void flipByte(const std::string& path, off_t at) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd.get(), &b, 1, at), 1);
  b ^= 0x10;
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, at), 1);
}

// Reads everything from `from` on in steps of maxBytes.
std::vector<Record> readAll(Reader& r, uint64_t from, size_t maxBytes, uint64_t* end = nullptr) {
  std::vector<Record> out;
  for (;;) {
    auto next = r.Read(from, maxBytes, out);
    EXPECT_TRUE(next.ok()) << next.error().message();
    if (!next.ok() || *next == from) break;
    from = *next;
  }
  if (end) *end = from;
  return out;
}

TEST(ChjournalJournal, ReaderSeesWhatTheWriterKeeps) {
  Fixture f;
  REQUIRE_HANDLES(f);
  auto w = f.open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->PreviousEnd(), "no journal yet");
  ASSERT_TRUE(w->Renew("the change recorder started").ok());
  const uint64_t first = w->First();
  std::vector<Record> written;
  for (int i = 0; i < 100; i++) {
    Record r = recordNamed("file-" + std::to_string(i), i % 2 ? kModified : kCreated | kFolder);
    r.Seq = w->Next();
    ASSERT_TRUE(w->Append(r).ok());
    written.push_back(r);
  }
  // Buffered records are not in the journal yet.
  auto before = f.reader();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Current().Next, first);
  ASSERT_TRUE(w->Flush().ok());

  auto r = f.reader();
  ASSERT_TRUE(r);
  const State& st = r->Current();
  EXPECT_TRUE(st.Live) << st.Reason;
  EXPECT_EQ(st.ID, w->ID());
  EXPECT_NE(st.ID, 0u);
  EXPECT_EQ(st.First, first);
  EXPECT_EQ(st.Next, w->Next());
  EXPECT_EQ(st.MountPoint, f.mount);
  EXPECT_EQ(st.Dev, f.fsi.Dev);
  EXPECT_EQ(st.Fsid, f.fsi.Fsid);
  EXPECT_EQ(st.HandleType, f.fsi.Root.Type);
  EXPECT_EQ(st.HandleSize, f.fsi.Root.Size);
  EXPECT_EQ(st.Renewal, "the change recorder started");
  EXPECT_EQ(st.Folder, f.folder());

  // Whole, and in steps of every size from one record to all of them.
  for (size_t step : {size_t(0), size_t(1), size_t(100), size_t(1000), size_t(1) << 30}) {
    uint64_t end = 0;
    EXPECT_EQ(readAll(*r, first, step, &end), written) << step;
    EXPECT_EQ(end, w->Next()) << step;
  }
  // From the middle, at a record's start.
  std::vector<Record> tail;
  auto next = r->Read(written[50].Seq, SIZE_MAX, tail);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(tail, std::vector<Record>(written.begin() + 50, written.end()));
  // At the end: nothing, and the same position.
  tail.clear();
  next = r->Read(w->Next(), SIZE_MAX, tail);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, w->Next());
  EXPECT_TRUE(tail.empty());
}

// A name whose first bytes are the length field of a record of 72 bytes: read from there, the last record of a
// journal looks like the start of one that the writer has not finished yet.
std::string nameLikeALength() { return std::string("\x48\x00\x00\x00" "abcd", 8); }

TEST(ChjournalJournal, PositionsThatAreNoRecordsAreRefused) {
  Fixture f;
  REQUIRE_HANDLES(f);
  auto w = f.started(3, "x");
  ASSERT_TRUE(w);
  const uint64_t last = w->Next();
  ASSERT_TRUE(w->Append(recordNamed(nameLikeALength())).ok());
  ASSERT_TRUE(w->Flush().ok());
  const uint64_t first = w->First();
  const uint64_t end = w->Next();
  auto r = f.reader();
  ASSERT_TRUE(r);
  struct Case {
    const char* what;
    uint64_t from;
    std::optional<ReadError> why;
    std::string says;
  };
  const auto notAStart = [&](uint64_t at) {
    return "change journal " + f.folder() + ": sequence " + std::to_string(at) + " is not the start of a record";
  };
  const Case cases[] = {
      {"8 bytes into the first record", first + 8, ReadError::kNotRecordStart, notAStart(first + 8)},
      {"off the 8-byte grid of the records", first + 4, ReadError::kNotRecordStart, notAStart(first + 4)},
      {"inside a middle record", first + 72 + 16, ReadError::kNotRecordStart, notAStart(first + 72 + 16)},
      {"at the name of the last record, which reads like an unfinished record", last + 64,
       ReadError::kNotRecordStart, notAStart(last + 64)},
      {"past the end", end + 64, std::nullopt,
       "change journal " + f.folder() + ": sequence " + std::to_string(end + 64) + " is past its end " +
           std::to_string(end)},
  };
  for (const Case& c : cases) {
    std::vector<Record> out;
    auto next = r->Read(c.from, SIZE_MAX, out);
    ASSERT_FALSE(next.ok()) << c.what;
    EXPECT_EQ(next.error().kind(), base::ErrorKind::kInvalid) << c.what;
    EXPECT_EQ(ReadErrorOf(next.error()), c.why) << c.what;
    EXPECT_EQ(next.error().message(), c.says) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // Every record's own start still reads, the last one included.
  std::vector<Record> tail;
  auto next = r->Read(last, SIZE_MAX, tail);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, end);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].Name, nameLikeALength());
}

// Every position inside a record, in the first segment and in later ones, is told from the records' starts,
// however its bytes read.
TEST(ChjournalJournal, EveryPositionInsideARecordIsNotARecordStart) {
  Fixture f;
  REQUIRE_HANDLES(f);
  auto w = f.open(Fixture::smallest());
  ASSERT_TRUE(w && w->Renew("start").ok());
  std::vector<Record> written;
  for (int i = 0; i < 400; i++) {
    Record rec = recordNamed(i % 50 == 49 ? nameLikeALength() : "name-" + std::to_string(i));
    rec.Seq = w->Next();
    ASSERT_TRUE(w->Append(rec).ok());
    written.push_back(rec);
  }
  ASSERT_TRUE(w->Flush().ok());
  ASSERT_GT(f.segments().size(), 2u);
  auto r = f.reader();
  ASSERT_TRUE(r);
  // The first record, one in the middle of a segment that has a successor, a segment's first, the last.
  std::vector<size_t> picks = {0, written.size() / 2, written.size() - 1};
  const uint64_t laterStart = ParseSegmentName(std::filesystem::path(f.segments().back()).filename().string())->Start;
  for (size_t i = 0; i < written.size(); i++) {
    if (written[i].Seq == laterStart) picks.push_back(i);
  }
  ASSERT_EQ(picks.size(), 4u);
  for (size_t i : picks) {
    const Record& rec = written[i];
    for (uint64_t off = 1; off < EncodedSize(rec); off++) {
      std::vector<Record> out;
      auto next = r->Read(rec.Seq + off, SIZE_MAX, out);
      ASSERT_FALSE(next.ok()) << i << "+" << off;
      EXPECT_EQ(ReadErrorOf(next.error()), ReadError::kNotRecordStart) << i << "+" << off << ": "
                                                                        << next.error().message();
      EXPECT_TRUE(out.empty());
    }
    std::vector<Record> out;
    auto next = r->Read(rec.Seq, SIZE_MAX, out);
    ASSERT_TRUE(next.ok()) << i << ": " << next.error().message();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), rec);
  }
}

// A record that fails its checks where a record starts is damage, as it always was; a position inside a
// record of a sound journal is not. The records before a position are only walked when the record at it does
// not read, and damage the walk meets before the position is damage.
TEST(ChjournalJournal, DamageAtARecordsStartIsToldFromAPositionInsideOne) {
  Fixture probe;
  REQUIRE_HANDLES(probe);
  constexpr uint64_t size = 72;  // each record of the journal below
  struct Case {
    const char* what;
    int damaged;    // the record one byte of which is flipped (-1: none); a damage error names its sequence
    off_t at;       // that byte, from the record's start (0: its length field)
    uint64_t from;  // where the read starts, from the journal's first sequence
    enum { kReads, kNotRecordStart, kDamaged } want;
  };
  const Case cases[] = {
      {"a sound journal, inside a record", -1, 0, 2 * size + 8, Case::kNotRecordStart},
      {"a flipped name byte in the record read from", 2, 65, 2 * size, Case::kDamaged},
      {"a flipped length byte in the record read from", 2, 0, 2 * size, Case::kDamaged},
      {"a flipped length byte in the segment's first record, read from it", 0, 0, 0, Case::kDamaged},
      {"a damaged record before a position inside a later one", 1, 65, 3 * size + 16, Case::kDamaged},
      {"a damaged record before a sound record read from its start", 1, 65, 3 * size, Case::kReads},
  };
  for (const Case& c : cases) {
    Fixture g;
    auto w = g.started(5, "n");
    ASSERT_TRUE(w) << c.what;
    const uint64_t first = w->First();
    // Opened before the damage: opening reads the newest segment itself, and each read reads the files again.
    auto r = g.reader();
    ASSERT_TRUE(r) << c.what;
    const std::string seg = g.segments().at(0);
    if (c.damaged >= 0) flipByte(seg, static_cast<off_t>(SegmentHeaderSize + c.damaged * size) + c.at);
    std::vector<Record> out;
    auto next = r->Read(first + c.from, SIZE_MAX, out);
    switch (c.want) {
      case Case::kReads:
        ASSERT_TRUE(next.ok()) << c.what << ": " << next.error().message();
        EXPECT_EQ(out.size(), 5 - c.from / size) << c.what;
        break;
      case Case::kNotRecordStart:
        ASSERT_FALSE(next.ok()) << c.what;
        EXPECT_EQ(ReadErrorOf(next.error()), ReadError::kNotRecordStart) << c.what << ": " << next.error().message();
        break;
      case Case::kDamaged:
        ASSERT_FALSE(next.ok()) << c.what;
        EXPECT_EQ(next.error().kind(), base::ErrorKind::kInvalid) << c.what;
        EXPECT_FALSE(ReadErrorOf(next.error())) << c.what;
        EXPECT_EQ(next.error().message(), "change journal " + g.folder() + " is damaged: " +
                                              std::filesystem::path(seg).filename().string() + " at sequence " +
                                              std::to_string(first + c.damaged * size) +
                                              ": record checksum does not match")
            << c.what;
        break;
    }
    EXPECT_TRUE(c.want == Case::kReads || out.empty()) << c.what;
  }
}

TEST(ChjournalJournal, LivenessFollowsTheRecorder) {
  Fixture f;
  REQUIRE_HANDLES(f);
  struct Step {
    const char* what;
    bool live;
    const char* reason;
  };
  auto w = f.open();
  ASSERT_TRUE(w && w->Renew("start").ok());
  auto check = [&](const Step& s) {
    auto r = f.reader();
    ASSERT_TRUE(r) << s.what;
    EXPECT_EQ(r->Current().Live, s.live) << s.what;
    EXPECT_EQ(r->Current().Reason, s.reason) << s.what;
  };
  check({"kept", true, ""});
  // A second recorder for the same file system is refused while the first holds the lock.
  auto second = Writer::Open(f.root, f.fsi, {});
  EXPECT_EQ(second.error().kind(), base::ErrorKind::kExists) << second.error().message();
  ASSERT_TRUE(w->Close().ok());
  check({"closed, lock still held", false, "the change recorder is stopping"});
  EXPECT_EQ(w->Append(recordNamed("late")).kind(), base::ErrorKind::kClosed);
  w.reset();
  check({"closed and gone", false, "the change recorder is not running"});

  w = f.open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->PreviousEnd(), "the journal was closed cleanly");
  ASSERT_TRUE(w->Renew("restart").ok());
  w.reset();  // dies without closing
  check({"died", false, "the change recorder is not running (the journal was not closed cleanly)"});
  w = f.open();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->PreviousEnd(), "the journal was not closed cleanly");
}

TEST(ChjournalJournal, RenewalGivesANewIdentityAndGrowingSequences) {
  Fixture f;
  REQUIRE_HANDLES(f);
  auto w = f.started(10, "a");
  ASSERT_TRUE(w);
  auto old = f.reader();
  ASSERT_TRUE(old);
  const uint64_t oldID = w->ID();
  const uint64_t oldNext = w->Next();

  ASSERT_TRUE(w->Append(recordNamed("dropped")).ok());  // buffered, dropped by the renewal
  ASSERT_TRUE(w->Renew("the kernel's event queue overflowed").ok());
  EXPECT_NE(w->ID(), oldID);
  EXPECT_EQ(w->First(), oldNext);
  EXPECT_EQ(w->Next(), oldNext);
  EXPECT_EQ(f.segments().size(), 1u) << "the old identity's segments are gone";

  std::vector<Record> out;
  auto next = old->Read(old->Current().First, SIZE_MAX, out);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(ReadErrorOf(next.error()), ReadError::kRenewed) << next.error().message();
  EXPECT_NE(next.error().message().find("overflowed"), std::string::npos) << next.error().message();

  auto now = f.reader();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Current().ID, w->ID());
  EXPECT_EQ(now->Current().Renewal, "the kernel's event queue overflowed");
  EXPECT_TRUE(readAll(*now, now->Current().First, SIZE_MAX).empty());

  // A new recorder continues the sequences past every record written, even by one that died, and removes
  // the segment a dying recorder was making.
  ASSERT_TRUE(w->Append(recordNamed("b")).ok());
  ASSERT_TRUE(w->Flush().ok());
  const uint64_t end = w->Next();
  w.reset();
  const std::string unfinished = f.folder() + "/" + SegmentName(1, end) + ".new";
  std::ofstream(unfinished) << "half a header";
  EXPECT_EQ(Reader::ForFolder(f.folder()).ok(), true) << "a segment being made is no segment yet";
  w = f.open();
  ASSERT_TRUE(w && w->Renew("restart").ok());
  EXPECT_GE(w->First(), end);
  EXPECT_FALSE(std::filesystem::exists(unfinished));
}

TEST(ChjournalJournal, TrimmingDropsWholeSegmentsFromTheFront) {
  Fixture f;
  REQUIRE_HANDLES(f);
  auto w = f.open(Fixture::smallest());
  ASSERT_TRUE(w && w->Renew("start").ok());
  const uint64_t start = w->First();
  std::vector<Record> written;
  for (int i = 0; i < 3000; i++) {
    Record r = recordNamed("file-number-" + std::to_string(i));
    r.Seq = w->Next();
    ASSERT_TRUE(w->Append(r).ok()) << i;
    written.push_back(r);
    if (i % 7 == 0) {
      ASSERT_TRUE(w->Flush().ok());
    }
  }
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_GT(w->First(), start);
  uint64_t total = 0;
  for (const auto& s : f.segments()) total += std::filesystem::file_size(s);
  EXPECT_LE(total, MinMaxSize);
  EXPECT_GT(f.segments().size(), 1u);

  auto r = f.reader();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Current().First, w->First());
  EXPECT_EQ(r->Current().Next, w->Next());
  std::vector<Record> out;
  auto next = r->Read(start, SIZE_MAX, out);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(ReadErrorOf(next.error()), ReadError::kTrimmed) << next.error().message();
  EXPECT_TRUE(next.error().IsNotFound());

  // From First on, every record kept, across segment boundaries, in any step.
  size_t firstKept = 0;
  while (written[firstKept].Seq < w->First()) firstKept++;
  const std::vector<Record> kept(written.begin() + firstKept, written.end());
  EXPECT_EQ(readAll(*r, r->Current().First, SIZE_MAX), kept);
  EXPECT_EQ(readAll(*r, r->Current().First, 1), kept);
}

TEST(ChjournalJournal, ATornTailEndsTheJournalQuietly) {
  Fixture f;
  REQUIRE_HANDLES(f);
  auto w = f.open();
  ASSERT_TRUE(w && w->Renew("start").ok());
  std::vector<Record> written;
  for (int i = 0; i < 5; i++) {
    Record r = recordNamed("f" + std::to_string(i));
    r.Seq = w->Next();
    ASSERT_TRUE(w->Append(r).ok());
    written.push_back(r);
  }
  ASSERT_TRUE(w->Flush().ok());
  const auto segs = f.segments();
  ASSERT_EQ(segs.size(), 1u);
  const uint64_t size = std::filesystem::file_size(segs[0]);
  // Every cut inside the last record.
  for (uint64_t cut = 1; cut < EncodedSize(written.back()); cut++) {
    ASSERT_EQ(::truncate(segs[0].c_str(), static_cast<off_t>(size - cut)), 0);
    auto r = f.reader();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Current().Next, written.back().Seq) << cut;
    uint64_t end = 0;
    EXPECT_EQ(readAll(*r, r->Current().First, SIZE_MAX, &end),
              std::vector<Record>(written.begin(), written.end() - 1))
        << cut;
    EXPECT_EQ(end, written.back().Seq);
  }
}

TEST(ChjournalJournal, DamagedFilesGiveErrorsNotRecords) {
  Fixture f;
  REQUIRE_HANDLES(f);
  struct Case {
    const char* what;
    // Damages the journal of a stopped recorder; whether ForFolder already fails.
    void (*damage)(const std::string& folder, const std::string& segment);
    bool openFails;
  };
  const Case cases[] = {
      {"a flipped byte in the state", [](const std::string& d, const std::string&) { flipByte(d + "/state", 20); },
       true},
      {"a state cut short", [](const std::string& d, const std::string&) { ASSERT_EQ(::truncate((d + "/state").c_str(), 50), 0); },
       true},
      {"a state that is a folder",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(::unlink((d + "/state").c_str()), 0);
         ASSERT_EQ(::mkdir((d + "/state").c_str(), 0700), 0);
       },
       true},
      {"a flipped byte in a middle record",
       [](const std::string&, const std::string& s) { flipByte(s, SegmentHeaderSize + 72 * 2 + 70); }, false},
      {"a flipped byte in the segment header", [](const std::string&, const std::string& s) { flipByte(s, 20); },
       false},
      {"a segment of garbage",
       [](const std::string&, const std::string& s) {
         std::ofstream out(s, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 1000; i++) out << "garbage!";
       },
       false},
  };
  for (const Case& c : cases) {
    Fixture g;
    auto w = g.open();
    ASSERT_TRUE(w && w->Renew("start").ok());
    for (int i = 0; i < 5; i++) ASSERT_TRUE(w->Append(recordNamed("n" + std::to_string(i))).ok());  // 72 bytes each
    ASSERT_TRUE(w->Close().ok());
    w.reset();
    c.damage(g.folder(), g.segments().at(0));
    auto r = Reader::ForFolder(g.folder());
    if (c.openFails) {
      EXPECT_FALSE(r.ok()) << c.what;
      // And ForPath does not take a damaged state for a journal of the file system.
      EXPECT_TRUE(Reader::ForPath(g.root, g.mount).error().IsNotFound()) << c.what;
      continue;
    }
    // Opening computes Next by reading: the damage shows there already, or at the read.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid) << c.what << ": " << r.error().message();
      continue;
    }
    std::vector<Record> out;
    auto next = (*r)->Read((*r)->Current().First, SIZE_MAX, out);
    EXPECT_EQ(next.error().kind(), base::ErrorKind::kInvalid) << c.what;
  }
}

TEST(ChjournalJournal, ForPathFindsTheJournalOfThePathsFileSystem) {
  Fixture f;
  REQUIRE_HANDLES(f);
  // No root yet, then a root without this file system's journal.
  EXPECT_TRUE(Reader::ForPath(f.root, f.mount).error().IsNotFound());
  FileSystemInfo other = f.fsi;
  other.MountPoint = "/elsewhere";
  other.Dev += 1;
  auto ow = Writer::Open(f.root, other, {});
  ASSERT_TRUE(ow.ok());
  ASSERT_TRUE((*ow)->Renew("other").ok());
  auto none = Reader::ForPath(f.root, f.mount);
  EXPECT_TRUE(none.error().IsNotFound()) << none.error().message();
  // Garbage beside the journals does not disturb the search.
  std::ofstream(f.root + "/stray-file") << "x";
  std::filesystem::create_directory(f.root + "/empty-folder");
  std::filesystem::create_directory(f.root + "/bad-state");
  std::ofstream(f.root + "/bad-state/state") << "not a state";

  auto w = f.open();
  ASSERT_TRUE(w && w->Renew("start").ok());
  // A path anywhere on the file system finds it.
  std::filesystem::create_directories(f.mount + "/deep/er");
  auto r = Reader::ForPath(f.root, f.mount + "/deep/er");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->Current().ID, w->ID());
  // A journal that is not kept loses to one that is.
  {
    FileSystemInfo stale = f.fsi;
    stale.MountPoint = f.mount + "-old-bind";
    auto sw = Writer::Open(f.root, stale, {});
    ASSERT_TRUE(sw.ok());
    ASSERT_TRUE((*sw)->Renew("stale").ok());
    ASSERT_TRUE((*sw)->Close().ok());
  }
  r = Reader::ForPath(f.root, f.mount);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Current().ID, w->ID());
  EXPECT_TRUE((*r)->Current().Live);

  EXPECT_FALSE(Reader::ForPath(f.root, f.tmp.sub("missing")).ok());
}

TEST(ChjournalJournal, OwnFilesAreRecognised) {
  Fixture f;
  REQUIRE_HANDLES(f);
  // The root lies on the file system of the mount point here, as when the journal is on the watched one.
  auto w = f.open(Fixture::smallest());
  ASSERT_TRUE(w && w->Renew("start").ok());
  Fd dir(::open(f.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto folder = HandleAt(dir.get(), "");
  auto segment = HandleAt(dir.get(), std::filesystem::path(f.segments().at(0)).filename().string());
  auto state = HandleAt(dir.get(), "state");
  ASSERT_TRUE(folder.ok() && segment.ok() && state.ok());
  Fd vol(::open(f.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::ofstream(f.mount + "/user-file") << "x";
  auto user = HandleAt(vol.get(), "user-file");
  ASSERT_TRUE(user.ok());

  struct Case {
    const char* what;
    Handle object, parent;
    uint32_t mask;
    bool own;
  };
  const Case cases[] = {
      {"a file created in the journal folder", Handle(), *folder, kCreated, true},
      {"the segment written", *segment, *folder, kModified, true},
      {"the state replaced, reported on itself", *state, Handle(), kSelfDeleted, true},
      {"the same again: forgotten once gone", *state, Handle(), kAttributes, false},
      {"a user's file", *user, f.fsi.Root, kCreated, false},
      {"the journal folder itself, in its parent", *folder, Handle(), kAttributes, false},
  };
  for (const Case& c : cases) {
    Record r;
    r.Object = c.object;
    r.Parent = c.parent;
    r.Mask = c.mask;
    EXPECT_EQ(w->IsOwnRecord(r), c.own) << c.what;
  }

  // The tail note, made once the records reach a note's distance: its writes come with the folder, or on
  // itself.
  for (const uint64_t from = w->Next(); w->Next() - from < 2 * TailNoteEvery;) {
    ASSERT_TRUE(w->Append(recordNamed("n")).ok());
  }
  ASSERT_TRUE(w->Flush().ok());
  auto tail = HandleAt(dir.get(), "tail");
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  for (const Handle& parent : {*folder, Handle()}) {
    Record r;
    r.Object = *tail;
    r.Parent = parent;
    r.Mask = kModified;
    EXPECT_TRUE(w->IsOwnRecord(r)) << "the tail note, parent " << int(parent.Size);
  }

  // A journal on another file system than the watched one has no own records to recognise.
  FileSystemInfo elsewhere = f.fsi;
  elsewhere.Dev += 1;
  elsewhere.MountPoint = "/other";
  auto ow = Writer::Open(f.root, elsewhere, {});
  ASSERT_TRUE(ow.ok());
  Record r;
  r.Parent = *folder;
  EXPECT_FALSE((*ow)->IsOwnRecord(r));
}

// What a reader reads to find the end of a journal and read on from a kept position: the records after that
// position and what the writer wrote since its last tail note, never the newest segment from its start.
TEST(ChjournalJournal, FindingTheEndCostsWhatFollowsTheNoteNotTheSegment) {
  Fixture probe;
  REQUIRE_HANDLES(probe);
  // Beyond the records after the kept position: up to a note's distance of records, and a segment header for
  // each read.
  constexpr uint64_t slack = TailNoteEvery + 8 * SegmentHeaderSize;
  struct Case {
    const char* what;
    uint64_t journal;  // bytes of records before the kept position (72 each)
    int after;         // records after it
  };
  const Case cases[] = {
      {"an empty journal", 0, 0},
      {"one record", 72, 0},
      {"just under a note's distance", TailNoteEvery - 72, 0},
      {"1 MiB", 1 << 20, 0},
      {"8 MiB", 8 << 20, 0},
      {"8 MiB, and 100 records after the kept position", 8 << 20, 100},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto w = f.open();  // default sizes: every journal here fits the newest segment
    ASSERT_TRUE(w && w->Renew("start").ok()) << c.what;
    int i = 0;
    while (w->Next() - w->First() < c.journal) {
      ASSERT_TRUE(w->Append(recordNamed(std::to_string(i++))).ok()) << c.what;
      if (i % 1000 == 0) {
        ASSERT_TRUE(w->Flush().ok()) << c.what;
      }
    }
    ASSERT_TRUE(w->Flush().ok()) << c.what;
    const uint64_t kept = w->Next();
    for (int k = 0; k < c.after; k++) ASSERT_TRUE(w->Append(recordNamed(std::to_string(i++))).ok()) << c.what;
    ASSERT_TRUE(w->Flush().ok()) << c.what;
    ASSERT_EQ(f.segments().size(), 1u) << c.what;

    auto r = f.reader();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Current().Next, w->Next()) << c.what;
    // The journal walk's reads from the kept position, in its steps.
    uint64_t end = 0;
    EXPECT_EQ(readAll(*r, kept, 64 << 10, &end).size(), static_cast<size_t>(c.after)) << c.what;
    EXPECT_EQ(end, w->Next()) << c.what;
    EXPECT_LE(r->BytesRead(), w->Next() - kept + slack) << c.what;
  }
}

// The tail note only ever shortens the way to the end: a note that is missing, damaged, of another identity,
// before First, in an older segment or past what the segments hold is passed over, and the end is the one
// the records give. Notes that are passed over name a position that would end the journal early if taken:
// the name of its last record, which reads like a record the writer has not finished.
TEST(ChjournalJournal, ATailNoteTheSegmentsDoNotBearOutIsPassedOver) {
  Fixture probe;
  REQUIRE_HANDLES(probe);
  struct Journal {
    Writer& w;
    std::string folder;
    std::string newest;  // the newest segment's path
    uint64_t lastSeq;    // the last record's sequence
    uint64_t misleading; // inside the last record, where it reads like an unfinished one
  };
  const auto note = [](const Journal& j, TailNote n) {
    std::ofstream(j.folder + "/tail", std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(EncodeTailNote(n).data()), TailNoteSize);
  };
  struct Case {
    const char* what;
    std::function<void(const Journal&)> change;
    bool used;  // whether the note is taken (else the newest segment is read from its start)
    bool cut;   // the segment was cut inside its last record: the end is that record's start
  };
  const Case cases[] = {
      {"the writer's own note", [](const Journal&) {}, true, false},
      {"no note, as in a journal of an earlier recorder",
       [](const Journal& j) { ASSERT_EQ(::unlink((j.folder + "/tail").c_str()), 0); }, false, false},
      {"a note of another identity", [&](const Journal& j) { note(j, {j.w.ID() + 1, j.misleading}); }, false,
       false},
      {"a note with a flipped bit",
       [&](const Journal& j) {
         note(j, {j.w.ID(), j.misleading});
         flipByte(j.folder + "/tail", 30);
       },
       false, false},
      {"a note cut short",
       [&](const Journal& j) {
         note(j, {j.w.ID(), j.misleading});
         ASSERT_EQ(::truncate((j.folder + "/tail").c_str(), TailNoteSize - 1), 0);
       },
       false, false},
      {"a note before First", [&](const Journal& j) { note(j, {j.w.ID(), j.w.First() - 8}); }, false, false},
      {"a note in an older segment", [&](const Journal& j) { note(j, {j.w.ID(), j.w.First()}); }, false, false},
      {"a note past the end of a segment cut short (a crash)",
       [&](const Journal& j) {
         note(j, {j.w.ID(), j.w.Next()});
         ASSERT_EQ(::truncate(j.newest.c_str(), static_cast<off_t>(std::filesystem::file_size(j.newest) - 8)), 0);
       },
       false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    WriterOptions opts;
    opts.SegmentSize = 256 << 10;  // two segments, the newest holding over twice a note's distance
    auto w = f.open(opts);
    // A second identity, so that First is past sequence 0.
    ASSERT_TRUE(w && w->Renew("start").ok() && w->Append(recordNamed("x")).ok() && w->Flush().ok()) << c.what;
    ASSERT_TRUE(w->Renew("again").ok()) << c.what;
    ASSERT_GT(w->First(), 8u);
    for (int i = 0; w->Next() - w->First() < opts.SegmentSize + 3 * TailNoteEvery; i++) {
      ASSERT_TRUE(w->Append(recordNamed(std::to_string(i))).ok()) << c.what;
      if (i % 100 == 0) {
        ASSERT_TRUE(w->Flush().ok()) << c.what;
      }
    }
    const uint64_t lastSeq = w->Next();
    ASSERT_TRUE(w->Append(recordNamed(nameLikeALength())).ok() && w->Flush().ok()) << c.what;
    ASSERT_EQ(f.segments().size(), 2u) << c.what;
    const Journal j{*w, f.folder(), f.segments().back(), lastSeq, lastSeq + 64};
    // The writer's own note names a record start within a note's distance of the end.
    auto own = internal::readFile(Fd(::open(j.folder.c_str(), O_RDONLY | O_DIRECTORY)).get(), "tail", 64);
    ASSERT_TRUE(own.ok()) << c.what;
    auto ownNote = DecodeTailNote(*own);
    ASSERT_TRUE(ownNote.ok()) << c.what;
    EXPECT_EQ(ownNote->ID, w->ID());
    EXPECT_LE(ownNote->Seq, w->Next());
    EXPECT_LT(w->Next() - ownNote->Seq, TailNoteEvery);

    c.change(j);
    const uint64_t want = c.cut ? lastSeq : w->Next();
    auto r = f.reader();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Current().Next, want) << c.what;
    const uint64_t newestRecords = std::filesystem::file_size(j.newest) - SegmentHeaderSize;
    if (c.used) {
      EXPECT_LE(r->BytesRead(), TailNoteEvery + 8 * SegmentHeaderSize) << c.what;
    } else {
      EXPECT_GE(r->BytesRead(), newestRecords) << c.what;
    }
    // What every record read from First gives.
    uint64_t end = 0;
    readAll(*r, r->Current().First, SIZE_MAX, &end);
    EXPECT_EQ(end, want) << c.what;
  }
}

// Readers opened while a writer appends, rolls segments, trims and notes its tail: each finds an end that is
// a record start and no later than what was written.
TEST(ChjournalJournal, OpenedBesideAWriterTheEndIsARecordStart) {
  Fixture f;
  REQUIRE_HANDLES(f);
  WriterOptions opts;
  opts.MaxSize = 2 << 20;
  opts.SegmentSize = 256 << 10;
  auto w = f.open(opts);
  ASSERT_TRUE(w && w->Renew("start").ok());
  // The writer's Next after its latest call: nothing beyond it can have reached the segments.
  std::atomic<uint64_t> written{w->Next()};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60000; i++) {
      EXPECT_TRUE(w->Append(recordNamed(std::to_string(i))).ok());
      written = w->Next();
      if (i % 11 == 0) {
        EXPECT_TRUE(w->Flush().ok());
      }
    }
    EXPECT_TRUE(w->Flush().ok());
    done = true;
  });
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } join{writer};
  int opened = 0;
  for (bool last = false; !last; opened++) {
    last = done;
    auto r = Reader::ForPath(f.root, f.mount);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const uint64_t next = (*r)->Current().Next;
    EXPECT_LE(next, written.load());
    // Read from there as from a position of unknown kind: a record start reads (or is the end); anything
    // else would be refused as not one. Only a trim past it may come between.
    std::vector<Record> out;
    auto after = (*r)->Read(next, 4096, out);
    if (!after.ok()) {
      ASSERT_EQ(ReadErrorOf(after.error()), ReadError::kTrimmed) << after.error().message();
    }
    if (last) {
      EXPECT_EQ(next, written.load());
    }
  }
  EXPECT_GT(opened, 1);
  writer.join();
  EXPECT_EQ(Reader::ForPath(f.root, f.mount).value()->Current().Next, w->Next());
}

TEST(ChjournalJournal, AReaderBesideAWriter) {
  Fixture f;
  REQUIRE_HANDLES(f);
  WriterOptions opts;
  opts.MaxSize = 1 << 20;
  opts.SegmentSize = 16 << 10;
  auto w = f.open(opts);
  ASSERT_TRUE(w && w->Renew("start").ok());
  const uint64_t first = w->First();
  constexpr int total = 5000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < total; i++) {
      EXPECT_TRUE(w->Append(recordNamed(std::to_string(i))).ok());
      if (i % 13 == 0) {
        EXPECT_TRUE(w->Flush().ok());
      }
    }
    EXPECT_TRUE(w->Flush().ok());
    done = true;
  });
  struct joiner {
    std::thread& t;
    ~joiner() { t.join(); }  // also when an assertion ends the test early
  } join{writer};
  // Whatever the reader sees is a gap-free run of the records in order, never a torn one.
  auto r = f.reader();
  ASSERT_TRUE(r);
  uint64_t pos = first;
  int seen = 0;
  bool last = false;
  while (seen < total) {
    last = done;
    std::vector<Record> out;
    auto next = r->Read(pos, 3000, out);
    ASSERT_TRUE(next.ok()) << next.error().message();
    for (const auto& rec : out) {
      ASSERT_EQ(rec.Seq, pos);
      ASSERT_EQ(rec.Name, std::to_string(seen));
      pos += EncodedSize(rec);
      seen++;
    }
    ASSERT_EQ(*next, pos);
    if (last && out.empty()) break;
  }
  EXPECT_EQ(seen, total);
}

}  // namespace
}  // namespace quillon::chjournal
