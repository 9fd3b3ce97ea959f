#include "pkg/scanner/usn/usn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/tempdir.h"
#include "logger/level/level.h"
#include "pkg/scanner/usn/testutil_device.h"
#include "pkg/scanner/usn/usn_internal.h"

namespace quillon::usn {
namespace {

using testutil::TestDevice;
using Records = std::vector<std::vector<std::string>>;

// Records the pairs of every error record, values as text.
class CaptureLogger final : public level::Logger {
 public:
  void DebugV(std::span<const level::Value>) override {}
  void InfoV(std::span<const level::Value>) override {}
  void WarnV(std::span<const level::Value>) override {}
  base::Error LogV(std::span<const level::Value>) override { return {}; }
  void ErrorV(std::span<const level::Value> kv) override {
    std::vector<std::string> rec;
    for (const auto& v : kv) {
      switch (v.kind()) {
        case level::Value::Kind::kInt: rec.push_back(std::to_string(v.asInt())); break;
        case level::Value::Kind::kUint: rec.push_back(std::to_string(v.asUint())); break;
        default: rec.push_back(v.text());
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    records_.push_back(std::move(rec));
  }
  Records Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  Records records_;
};

void writeFile(const std::string& path, const std::string& body = "x") { std::ofstream(path) << body; }

// Each test runs against an NTFS-like (version 2) and a ReFS-like (version 3) journal.
class Reader : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    log = std::make_shared<CaptureLogger>();
    level::SetLogger(log);
    dev = std::make_shared<TestDevice>(refs());
  }
  void TearDown() override { level::SetLogger(nullptr); }

  bool refs() const { return GetParam(); }
  const char* fsName() const { return refs() ? "ReFS" : "NTFS"; }

  // Makes a file (or folder) for real and journals it; returns its identifier.
  FRN create(const std::string& rel, bool dir = false) {
    const std::string p = tmp.sub(rel);
    if (dir) {
      std::filesystem::create_directory(p);
    } else {
      writeFile(p);
    }
    const FRN ino = dev->Track(p);
    dev->Append(ino, base::nativepath::Base(p));
    return ino;
  }

  InitResult open(uint64_t journalID, USN startUSN) { return Init(dev, "C:", refs(), journalID, startUSN); }
  InitResult openFromStart() {
    const JournalData jd = dev->Journal();
    return open(jd.UsnJournalID, jd.FirstUsn);
  }

  std::vector<EntryPtr> drain(Helper& h) {
    std::vector<EntryPtr> out;
    for (;;) {
      auto e = h.Next();
      EXPECT_TRUE(e.ok()) << e.error().message();
      if (!e.ok() || *e == nullptr) return out;
      out.push_back(*e);
    }
  }

  base::TempDir tmp{"usn"};
  std::shared_ptr<CaptureLogger> log;
  std::shared_ptr<TestDevice> dev;
};

INSTANTIATE_TEST_SUITE_P(Versions, Reader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReFS" : "NTFS"; });

// Init against the states a journal can be in: at most one code, in priority order, with its log records.
struct initCase {
  const char* name;
  std::function<void(TestDevice&)> setup;
  int64_t idDelta;     // journalID passed = the journal's identifier + idDelta
  int64_t startDelta;  // startUSN passed = the journal's FirstUsn + startDelta
  std::optional<ErrorCode> want;
  Records wantLog;
};

TEST_P(Reader, InitReportsOneCodeInPriorityOrder) {
  const uint64_t newID = 0xFEED;
  // The journal of each case holds one record, of the second case's file "f1": its end is the later start.
  auto one = EncodeRecord(refs() ? 3 : 2, Record{0, FRN(), 0, "f1", FRN()});
  ASSERT_TRUE(one.ok());
  const int64_t recordSize = static_cast<int64_t>(one->size());
  const std::vector<initCase> cases = {
      {"journal continues", nullptr, 0, 0, std::nullopt, {}},
      {"start later than the first USN", nullptr, 0, recordSize, std::nullopt, {}},
      {"start one before the first USN", nullptr, 0, -1, ErrorCode::LastUSNNotFound,
       {{"USNUtil", "USN Journal purged old entries."}}},
      {"other journal", nullptr, 1, 0, ErrorCode::JournalIDMismatch, {{"USNUtil", "Journal ID mismatch for C:."}}},
      {"other journal and purged start", nullptr, 1, -1, ErrorCode::JournalIDMismatch,
       {{"USNUtil", "Journal ID mismatch for C:."}}},
      {"inactive journal", [&](TestDevice& d) { d.Deactivate(newID); }, 1, -1, ErrorCode::JournalNotExists,
       {{"USNUtil", "Unable to query USN Journal.", "Fault", "The volume change journal is not active."},
        {"USNUtil", "Unable to query USN Journal for drive C:. Creating Journal.", "Fault",
         "The volume change journal is not active."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev = std::make_shared<TestDevice>(refs());
    create("f" + std::to_string(&c - cases.data()));
    if (c.setup) c.setup(*dev);
    const JournalData before = dev->Journal();
    InitResult r = open(before.UsnJournalID + c.idDelta, before.FirstUsn + c.startDelta);
    ASSERT_NE(r.Reader, nullptr);
    EXPECT_EQ(r.Code, c.want);
    if (c.want) {
      EXPECT_EQ(r.Err.message(), ErrorText(*c.want));
    } else {
      EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    }
    EXPECT_EQ(log->Take(), c.wantLog);
    // The reader describes the journal as it is now, a new one included.
    const JournalData now = dev->Journal();
    EXPECT_EQ(r.Reader->JournalID(), now.UsnJournalID);
    EXPECT_EQ(r.Reader->LastUSN(), now.NextUsn);
    EXPECT_EQ(dev->OpenVolumes(), 1);
    EXPECT_EQ(dev->VolumeNames(), std::vector<std::string>{"C:"});
    if (c.want == ErrorCode::JournalNotExists) {
      EXPECT_EQ(now.UsnJournalID, newID);
      ASSERT_TRUE(dev->LastCreate().has_value());
      EXPECT_EQ(*dev->LastCreate(), (CreateData{0, 0}));
    } else {
      EXPECT_FALSE(dev->LastCreate().has_value());
    }
    r.Reader.reset();
    EXPECT_EQ(dev->OpenVolumes(), 0);
  }
}

TEST_P(Reader, ErrorTextsAreTheCodes) {
  EXPECT_EQ(ErrorText(ErrorCode::JournalNotExists), "USN01");
  EXPECT_EQ(ErrorText(ErrorCode::JournalIDMismatch), "USN02");
  EXPECT_EQ(ErrorText(ErrorCode::LastUSNNotFound), "USN03");
}

TEST_P(Reader, InitFailsWithoutVolumeOrJournal) {
  dev->FailOpen(true);
  InitResult r = open(0, 0);
  EXPECT_EQ(r.Reader, nullptr);
  EXPECT_FALSE(r.Err.ok());
  EXPECT_FALSE(r.Code.has_value());
  const std::string openErr = "open volume \\\\.\\C:: The system cannot find the file specified.";
  EXPECT_EQ(log->Take(), (Records{{"USNUtil", "Unable to open handle to drive C:", "Fault", openErr}}));

  dev->FailOpen(false);
  dev->Deactivate(7);
  dev->FailCreate(true);
  r = open(0, 0);
  EXPECT_EQ(r.Reader, nullptr);
  EXPECT_EQ(r.Err.message(), "Access is denied.");
  EXPECT_FALSE(r.Code.has_value());
  const std::string inactive = "The volume change journal is not active.";
  EXPECT_EQ(log->Take(), (Records{{"USNUtil", "Unable to query USN Journal.", "Fault", inactive},
                              {"USNUtil", "Unable to query USN Journal for drive C:. Creating Journal.", "Fault", inactive},
                              {"USNUtil", "Unable to create USN Journal.", "Fault", "Access is denied."}}));
  EXPECT_EQ(dev->OpenVolumes(), 0);  // released on the way out
}

// Init against the positions the last backup may have kept in the same journal: one it can continue from is
// read from at Init, and Next serves that read; one it cannot continue from is LastUSNNotFound at Init, with a
// reader, so the scan walks the folders instead of failing half-way through the journal. Any other failure of
// that first read is the walk's: the first Next reports it.
struct positionCase {
  const char* name;
  // The start passed, from the USNs of the journal's three records (a, b, c) and its end.
  std::function<USN(const std::vector<USN>& usns, USN end)> start;
  std::function<void(TestDevice&, const std::vector<USN>& usns)> beforeInit;  // may be null
  std::optional<ErrorCode> want;
  // The log records of Init, from the start passed and the journal's end at the query.
  std::function<Records(USN start, USN end)> wantLog;
  int readsAtInit;
  std::vector<std::string> served;  // without a code: the names Next serves, in order
  std::string nextError;            // or the error its first call reports
};

TEST_P(Reader, InitJudgesTheStartPositionByTheJournal) {
  const std::string readFailed = std::string("Unable to do read USN Journal for ") + fsName();
  const auto none = [](USN, USN) { return Records{}; };
  const auto refused = [&](const std::string& fault) {
    return [=](USN start, USN) {
      return Records{{"USNUtil", readFailed, "Fault", fault},
                     {"USNUtil", "USN Journal cannot be read from position " + std::to_string(start) + ".", "Fault",
                      fault}};
    };
  };
  const auto pastEnd = [](USN start, USN end) {
    return Records{{"USNUtil", "USN Journal position " + std::to_string(start) + " is past the journal's end " +
                                   std::to_string(end) + "."}};
  };
  const std::vector<positionCase> cases = {
      {"the first record", [](const auto& u, USN) { return u[0]; }, nullptr, std::nullopt, none, 1,
       {"a", "b", "c"}, ""},
      {"an older record of the same journal", [](const auto& u, USN) { return u[1]; }, nullptr, std::nullopt, none,
       1, {"b", "c"}, ""},
      {"the journal's end: nothing new", [](const auto&, USN end) { return end; }, nullptr, std::nullopt, none, 1,
       {}, ""},
      {"just past the journal's end", [](const auto&, USN end) { return end + 1; }, nullptr,
       ErrorCode::LastUSNNotFound, pastEnd, 0, {}, ""},
      {"a record's length past the journal's end", [](const auto& u, USN end) { return end + (u[1] - u[0]); },
       nullptr, ErrorCode::LastUSNNotFound, pastEnd, 0, {}, ""},
      {"inside a record", [](const auto& u, USN) { return u[1] + 8; }, nullptr, ErrorCode::LastUSNNotFound,
       refused("The parameter is incorrect."), 1, {}, ""},
      {"purged between the query and the read", [](const auto& u, USN) { return u[0]; },
       [](TestDevice& d, const auto& u) { d.PurgeBeforeNextRead(u[1]); }, ErrorCode::LastUSNNotFound,
       refused("The journal entry has been deleted from the journal."), 1, {}, ""},
      {"a first read that fails otherwise", [](const auto& u, USN) { return u[0]; },
       [](TestDevice& d, const auto&) { d.FailReadNumber(1); }, std::nullopt,
       [&](USN, USN) { return Records{{"USNUtil", readFailed, "Fault", "The device is not ready."}}; }, 1, {},
       "The device is not ready."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev = std::make_shared<TestDevice>(refs());
    std::vector<USN> usns;
    for (const char* name : {"a", "b", "c"}) {
      usns.push_back(dev->Journal().NextUsn);  // the USN of the one record create appends
      create(std::string(name) + std::to_string(&c - cases.data()));
    }
    if (c.beforeInit) c.beforeInit(*dev, usns);
    const JournalData jd = dev->Journal();
    const USN start = c.start(usns, jd.NextUsn);
    InitResult r = open(jd.UsnJournalID, start);
    // Every case runs, whichever fails: a failed one goes on to the next.
    if (r.Reader == nullptr) {
      ADD_FAILURE() << "no reader: " << r.Err.message();
      continue;
    }
    EXPECT_EQ(r.Code, c.want);
    if (c.want) {
      EXPECT_EQ(r.Err.message(), ErrorText(*c.want));
    } else {
      EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    }
    EXPECT_EQ(log->Take(), c.wantLog(start, jd.NextUsn));
    EXPECT_EQ(dev->Reads(), c.readsAtInit);
    EXPECT_EQ(r.Reader->JournalID(), jd.UsnJournalID);
    EXPECT_EQ(r.Reader->LastUSN(), jd.NextUsn);
    EXPECT_EQ(dev->OpenVolumes(), 1);
    if (c.want) continue;

    if (!c.nextError.empty()) {
      auto e = r.Reader->Next();
      EXPECT_EQ(e.ok() ? std::string("no error") : e.error().message(), c.nextError);
      EXPECT_EQ(log->Take(), (Records{{"USNUtil", "Error in read journal.", "Fault", c.nextError}}));
      EXPECT_EQ(dev->Reads(), c.readsAtInit);  // the error of Init's read, not another read
      EXPECT_EQ(dev->OpenVolumes(), 0);
      continue;
    }
    std::vector<std::string> names;
    for (const EntryPtr& e : drain(*r.Reader)) names.push_back(e->Filename.substr(0, 1));
    EXPECT_EQ(names, c.served);
    // Init's read is the one from the start; no position is read twice, and the journal's end once at most.
    const auto reqs = dev->Requests();
    EXPECT_EQ(reqs.empty() ? USN(-1) : reqs[0].StartUsn, start);
    for (size_t i = 1; i < reqs.size(); i++) EXPECT_GT(reqs[i].StartUsn, reqs[i - 1].StartUsn) << i;
    EXPECT_EQ(reqs.size(), c.served.empty() ? 1u : 2u);
    // The end of the journal keeps the volume for the resolutions of what was read; the reader releases it.
    EXPECT_EQ(dev->OpenVolumes(), 1);
    r.Reader.reset();
    EXPECT_EQ(dev->OpenVolumes(), 0);
    EXPECT_TRUE(log->Take().empty());
  }
}

TEST_P(Reader, ServesTheRecordsOfRealChangesInJournalOrder) {
  const FRN a = create("a.txt");
  const FRN d = create("dir", true);
  const FRN c = create("dir/c.txt");
  dev->Append(a, "a.txt");  // changed twice: two records
  InitResult r = openFromStart();
  ASSERT_TRUE(r.Err.ok());
  auto got = drain(*r.Reader);
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::pair<FRN, std::string>> want = {{a, "a.txt"}, {d, "dir"}, {c, "c.txt"}, {a, "a.txt"}};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i]->Ino, want[i].first) << i;
    EXPECT_EQ(got[i]->Filename, want[i].second) << i;
    EXPECT_TRUE(got[i]->Filepath.empty());
    if (i > 0) {
      EXPECT_GT(got[i]->Usn, got[i - 1]->Usn);
    }
  }
  // In a version 3 journal the identifiers compared above fill both halves, where the file system's do.
  if (refs() && testutil::highHalfAlwaysSet) {
    EXPECT_NE(a.HighBytes, 0);
  }
  // The end of the journal keeps the volume for the resolutions of what was read; the reader releases it.
  EXPECT_EQ(dev->OpenVolumes(), 1);
  // What was asked for: every reason, no waiting, this journal, from the given USN.
  // The second read, from where the first ended, found nothing more.
  const auto reqs = dev->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].StartUsn, dev->Journal().FirstUsn);
  EXPECT_EQ(reqs[1].StartUsn, dev->Journal().NextUsn);
  EXPECT_EQ(reqs[0].ReasonMask, 0xFFFFFFFFu);
  EXPECT_EQ(reqs[0].ReturnOnlyOnClose, 0u);
  EXPECT_EQ(reqs[0].Timeout, 0u);
  EXPECT_EQ(reqs[0].BytesToWaitFor, 0u);
  EXPECT_EQ(reqs[0].UsnJournalID, r.Reader->JournalID());
  EXPECT_EQ(reqs[0].MinMajorVersion, refs() ? 3 : 0);
  EXPECT_EQ(reqs[0].MaxMajorVersion, refs() ? 3 : 0);
  auto again = r.Reader->Next();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, nullptr);
  EXPECT_TRUE(log->Take().empty());
  r.Reader.reset();
  EXPECT_EQ(dev->OpenVolumes(), 0);
}

TEST_P(Reader, ReadsBatchAfterBatchFromWhereTheLastEnded) {
  std::vector<FRN> inos;
  for (int i = 0; i < 150; i++) inos.push_back(create("f" + std::to_string(i)));  // more than one 4096-byte read
  const JournalData jd = dev->Journal();
  InitResult r = open(jd.UsnJournalID, jd.FirstUsn);
  auto got = drain(*r.Reader);
  ASSERT_EQ(got.size(), inos.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i]->Ino, inos[i]) << i;
  const auto reqs = dev->Requests();
  ASSERT_GT(reqs.size(), 2u);
  for (size_t i = 1; i < reqs.size(); i++) EXPECT_GT(reqs[i].StartUsn, reqs[i - 1].StartUsn);
}

TEST_P(Reader, StartsAfterTheLastBackupsUSN) {
  create("old");
  const USN start = dev->Journal().NextUsn;
  const FRN n = create("new");
  InitResult r = open(dev->Journal().UsnJournalID, start);
  ASSERT_TRUE(r.Err.ok());
  auto got = drain(*r.Reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Ino, n);
}

TEST_P(Reader, RecordsWrittenAfterInitAreLeftForTheNextScan) {
  create("a");
  create("b");
  InitResult r = openFromStart();
  const USN last = r.Reader->LastUSN();
  // While the scan runs: the read after the one Init made returns them. The first takes the USN the journal
  // named as its next one at opening, LastUSN itself, and is still served (the next scan, starting from
  // LastUSN, sees it again); the one after it is past LastUSN and ends the journal.
  create("c");
  create("d");
  auto got = drain(*r.Reader);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Filename, "a");
  EXPECT_EQ(got[1]->Filename, "b");
  EXPECT_EQ(got[2]->Filename, "c");
  EXPECT_EQ(got[2]->Usn, last);
  EXPECT_EQ(dev->Reads(), 2);
  // The end of the journal keeps the volume for the resolutions of what was read; the reader releases it.
  EXPECT_EQ(dev->OpenVolumes(), 1);
  const uint64_t journalID = r.Reader->JournalID();
  r.Reader.reset();
  EXPECT_EQ(dev->OpenVolumes(), 0);
  // The next scan starts where this one stopped and sees them.
  InitResult next = open(journalID, last);
  ASSERT_TRUE(next.Err.ok());
  auto later = drain(*next.Reader);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0]->Filename, "c");
  EXPECT_EQ(later[1]->Filename, "d");
}

TEST_P(Reader, EmptyJournalEndsAtOnce) {
  create("before");
  const JournalData jd = dev->Journal();
  InitResult r = open(jd.UsnJournalID, jd.NextUsn);
  ASSERT_TRUE(r.Err.ok());
  auto e = r.Reader->Next();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, nullptr);
  EXPECT_EQ(dev->Reads(), 1);
  // The end of the journal keeps the volume for the resolutions of what was read; the reader releases it.
  EXPECT_EQ(dev->OpenVolumes(), 1);
  r.Reader.reset();
  EXPECT_EQ(dev->OpenVolumes(), 0);
}

TEST_P(Reader, ReadFailureEndsTheReadingAndReleasesTheVolume) {
  create("a");
  create("b");
  dev->SetRecordsPerRead(1);
  InitResult r = openFromStart();
  dev->FailReadNumber(1);  // the read after Init's
  auto first = r.Reader->Next();
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->Filename, "a");
  auto second = r.Reader->Next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "The device is not ready.");
  EXPECT_EQ(log->Take(), (Records{{"USNUtil", std::string("Unable to do read USN Journal for ") + fsName(), "Fault",
                               "The device is not ready."},
                              {"USNUtil", "Error in read journal.", "Fault", "The device is not ready."}}));
  EXPECT_EQ(dev->OpenVolumes(), 0);
  auto third = r.Reader->Next();  // no further read of a closed volume
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(dev->Reads(), 2);
}

TEST_P(Reader, MalformedBatchIsAnErrorNotARead) {
  create("a");
  std::vector<uint8_t> raw;
  AppendUsn(raw, dev->Journal().NextUsn);
  auto rec = EncodeRecord(refs() ? 3 : 2, Record{0, FRN(1, 0), dev->Journal().FirstUsn, "name", FRN()});
  ASSERT_TRUE(rec.ok());
  raw.insert(raw.end(), rec->begin(), rec->end());
  raw[8] = 0xF8;  // the record claims more bytes than the read returned
  raw[9] = 0x0F;
  dev->ServeRaw(raw);
  // The first read, made at Init, meets it: no reason to refuse the position, and the walk's to report.
  InitResult r = openFromStart();
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_FALSE(r.Code.has_value());
  EXPECT_EQ(dev->Reads(), 1);
  auto e = r.Reader->Next();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(dev->OpenVolumes(), 0);
  const Records got = log->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][1], "Error in read journal.");
}

TEST_P(Reader, ResolvesPathAndInformationOfLiveFiles) {
  const FRN a = create("a.txt");
  create("dir", true);
  dev->Append(a, "a.txt");
  // Renamed since its records were written: the record keeps the old name, resolution finds the new one.
  std::filesystem::rename(tmp.sub("a.txt"), tmp.sub("dir/b.txt"));
  dev->Move(a, tmp.sub("dir/b.txt"));
  // The walk resolves each record before it asks for the next: the volume stays open until Next reports
  // the end.
  InitResult r2 = openFromStart();
  std::vector<EntryPtr> resolved;
  for (;;) {
    auto e = r2.Reader->Next();
    ASSERT_TRUE(e.ok());
    if (*e == nullptr) break;
    r2.Reader->UpdatePathAndStat(**e);
    resolved.push_back(*e);
  }
  ASSERT_EQ(resolved.size(), 3u);
  EXPECT_EQ(resolved[0]->Filepath, tmp.sub("dir/b.txt"));
  EXPECT_EQ(resolved[0]->Filename, "b.txt");
  EXPECT_EQ(resolved[0]->Name(), "b.txt");
  EXPECT_EQ(resolved[0]->Path(), tmp.sub("dir/b.txt"));
  EXPECT_TRUE(resolved[0]->fileInfo.HasData);
  EXPECT_EQ(resolved[0]->fileInfo.Size(), 1);
  EXPECT_FALSE(fs::IsDirMode(resolved[0]->Mode()));
  EXPECT_EQ(resolved[1]->Filepath, tmp.sub("dir"));
  EXPECT_TRUE(fs::IsDirMode(resolved[1]->Mode()));
  auto st = resolved[0]->Stat();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ((*st)->Size(), 1);
  EXPECT_EQ((*st)->Name(), "b.txt");
  EXPECT_TRUE(resolved[0]->Sys().has_value());
  auto dir = resolved[1]->OpenDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, nullptr);
  // Each open by identifier named the record's identifier with the reader's identifier type.
  for (const auto& d : dev->Descriptors()) {
    EXPECT_EQ(d.Size, 24u);
    EXPECT_EQ(d.FileIDType, refs() ? FileIDTypeExtended : FileIDTypeNTFS);
  }
  EXPECT_EQ(dev->Descriptors().front().Ino, a);
  EXPECT_EQ(dev->OpenFiles(), 0);
  EXPECT_TRUE(log->Take().empty());
}

TEST_P(Reader, DeletedFileKeepsItsRecordNameAndEmptyInformation) {
  const FRN gone = create("gone.txt");
  std::filesystem::remove(tmp.sub("gone.txt"));
  dev->Move(gone, "");
  InitResult r = openFromStart();
  auto e = r.Reader->Next();
  ASSERT_TRUE(e.ok());
  ASSERT_NE(*e, nullptr);
  r.Reader->UpdatePathAndStat(**e);
  const Entry& en = **e;
  EXPECT_EQ(en.Filepath, "");
  EXPECT_EQ(en.Filename, "gone.txt");
  EXPECT_FALSE(en.fileInfo.HasData);
  EXPECT_EQ(en.fileInfo.Name(), "gone.txt");
  EXPECT_EQ(en.Mode(), 0u);
  EXPECT_EQ(en.fileInfo.Size(), 0);
  EXPECT_EQ(en.fileInfo.ModTime(), base::TimePoint{});
  EXPECT_FALSE(en.Sys().has_value());
  EXPECT_FALSE(en.Stat().ok());
  EXPECT_TRUE(log->Take().empty());  // a file gone is not worth a log record
}

TEST_P(Reader, FileGoneBetweenPathAndInformationIsLogged) {
  const FRN f = create("f.txt");
  std::filesystem::remove(tmp.sub("f.txt"));  // the identifier still resolves to the old path
  InitResult r = openFromStart();
  auto e = r.Reader->Next();
  ASSERT_TRUE(e.ok() && *e);
  r.Reader->UpdatePathAndStat(**e);
  EXPECT_EQ((*e)->Filepath, tmp.sub("f.txt"));
  EXPECT_FALSE((*e)->fileInfo.HasData);
  EXPECT_EQ((*e)->fileInfo.Name(), "f.txt");
  EXPECT_EQ(log->Take(), (Records{{"Failed to get fileinfo for. FRN", std::to_string(f.LowBytes), "FileName",
                               tmp.sub("f.txt")}}));
  EXPECT_EQ(dev->OpenFiles(), 0);
}

TEST_P(Reader, PathQueryFailureIsLoggedWithTheRecord) {
  const FRN f = create("f.txt");
  dev->FailFinalPath(true);
  InitResult r = openFromStart();
  auto e = r.Reader->Next();
  ASSERT_TRUE(e.ok() && *e);
  r.Reader->UpdatePathAndStat(**e);
  EXPECT_EQ((*e)->Filepath, "");
  EXPECT_FALSE((*e)->fileInfo.HasData);
  EXPECT_EQ(log->Take(), (Records{{"Failed to get filepath. FRN", std::to_string(f.LowBytes), "FileName", "f.txt",
                               "Fault", "The request is not supported.", "USN", std::to_string((*e)->Usn)}}));
  EXPECT_EQ(dev->OpenFiles(), 0);
}

TEST_P(Reader, DeepPathIsResolvedWithTheSizeTheSystemAsksFor) {
  std::string rel;
  for (int i = 0; i < 6; i++) {
    rel += (i ? "/" : "") + std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directory(tmp.sub(rel));
  }
  rel += "/deep.txt";
  const std::string path = tmp.sub(rel);
  ASSERT_GT(path.size() + 4, maxFileNameLen);  // with the \\?\ prefix, beyond the first buffer
  create(rel);
  InitResult r = openFromStart();
  auto e = r.Reader->Next();
  ASSERT_TRUE(e.ok() && *e);
  r.Reader->UpdatePathAndStat(**e);
  EXPECT_EQ((*e)->Filepath, path);
  EXPECT_EQ((*e)->Filename, "deep.txt");
  EXPECT_TRUE((*e)->fileInfo.HasData);
  EXPECT_EQ(dev->PathQueries(), 2);
  EXPECT_TRUE(log->Take().empty());
}

// A device whose final path grows every time it is asked: the reader gives up instead of asking forever.
class growingFile final : public OpenedFile {
 public:
  base::Result<uint32_t> FinalPathName(std::span<char16_t> buf) override {
    calls++;
    return static_cast<uint32_t>(buf.size() + 10);
  }
  int calls = 0;
};

TEST(FinalPath, GivesUpOnAPathThatKeepsGrowing) {
  growingFile f;
  auto p = readFinalPath(f);
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(f.calls, finalPathAttempts);
}

TEST(FinalPath, PrefixIsStrippedAndTheLastElementNamed) {
  struct tc {
    std::string raw;
    bool windows;
    std::string path, name;
  };
  const std::vector<tc> cases = {
      {"\\\\?\\C:\\a.txt", true, "C:\\a.txt", "a.txt"},
      {"\\\\?\\C:\\dir\\sub\\file", true, "C:\\dir\\sub\\file", "file"},
      {"C:\\dir\\x", true, "C:\\dir\\x", "x"},
      {"\\\\?", true, "\\\\?", "?"},  // not longer than 3 characters: kept
      {"\\\\?\\/tmp/t/a b", false, "/tmp/t/a b", "a b"},
      {"/tmp/t/x", false, "/tmp/t/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const finalPath fp = tidyFinalPath(c.raw, c.windows ? &base::winpath::Base : &base::posixpath::Base);
    EXPECT_EQ(fp.path, c.path);
    EXPECT_EQ(fp.name, c.name);
  }
}

// Other threads read the journal's identifier and end while the walk reads and resolves, and the volume
// keeps changing meanwhile.
TEST_P(Reader, JournalIDAndLastUSNAreReadableFromOtherThreads) {
  for (int i = 0; i < 60; i++) create("f" + std::to_string(i));
  InitResult r = openFromStart();
  std::shared_ptr<Helper> h = r.Reader;
  const uint64_t id = h->JournalID();
  const USN last = h->LastUSN();
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (h->JournalID() != id || h->LastUSN() != last) mismatches++;
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; i < 20; i++) create("late" + std::to_string(i));
  });
  std::vector<std::string> names;
  int resolved = 0;
  for (;;) {
    auto e = h->Next();
    ASSERT_TRUE(e.ok());
    if (*e == nullptr) break;
    h->UpdatePathAndStat(**e);
    names.push_back((*e)->Filename);
    if ((*e)->fileInfo.HasData) resolved++;
  }
  changer.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The first change made after opening sits at LastUSN and is served when the read comes after it.
  ASSERT_GE(names.size(), 60u);
  ASSERT_LE(names.size(), 61u);
  for (size_t i = 0; i < 60; i++) EXPECT_EQ(names[i], "f" + std::to_string(i));
  if (names.size() == 61) {
    EXPECT_EQ(names[60], "late0");
  }
  EXPECT_EQ(resolved, static_cast<int>(names.size()));
}

}  // namespace
}  // namespace quillon::usn
