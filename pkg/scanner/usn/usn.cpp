#include "pkg/scanner/usn/usn.h"

#include <algorithm>
#include <utility>

#include "base/paths.h"
#include "logger/level/level.h"
#include "pkg/fs/winfs/winfs.h"
#include "pkg/scanner/usn/usn_internal.h"
#include "pkg/winapi/winapi.h"

namespace quillon::usn {

namespace {

constexpr const char* kLogKey = "USNUtil";

// The codes a journal read is refused with when its start position is no longer in the journal
// (ERROR_JOURNAL_ENTRY_DELETED) or is not one a read can begin at (ERROR_INVALID_PARAMETER; the request itself
// is always well formed). The POSIX device answers a position inside a record or past the end with the latter.
constexpr int64_t errInvalidParameter = 87;
constexpr int64_t errJournalEntryDeleted = 1181;

bool startRefused(const base::Error& err) {
  return err.code() == errJournalEntryDeleted || err.code() == errInvalidParameter;
}

base::Result<JournalData> queryJournal(Volume& vol) {
  std::array<uint8_t, JournalDataSize> out{};
  auto n = vol.Control(FsctlQueryUsnJournal, {}, out);
  if (!n.ok()) {
    level::Error(kLogKey, "Unable to query USN Journal.", "Fault", n.error());
    return n.error();
  }
  return DecodeJournalData(std::span<const uint8_t>(out.data(), *n));
}

base::Result<JournalData> createJournal(Volume& vol) {
  const auto in = EncodeCreateData(CreateData{0, 0});
  auto n = vol.Control(FsctlCreateUsnJournal, in, {});
  if (!n.ok()) {
    level::Error(kLogKey, "Unable to create USN Journal.", "Fault", n.error());
    return n.error();
  }
  return queryJournal(vol);
}

}  // namespace

std::string ErrorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::JournalNotExists: return "USN01";
    case ErrorCode::JournalIDMismatch: return "USN02";
    case ErrorCode::LastUSNNotFound: return "USN03";
  }
  return "USN" + std::to_string(static_cast<int64_t>(code));
}

base::Result<fs::StatPtr> Entry::Stat() const { return winfs::FromWinStat(Filepath, fileInfo); }

OpenedFile::~OpenedFile() = default;
Volume::~Volume() = default;
Device::~Device() = default;
Helper::~Helper() = default;

base::Result<winfs::FileInformation> FileInfoByLstat(const fs::FileSystem& fsys, const std::string& path) {
  auto st = fsys.Lstat(path);
  if (!st.ok()) return st.error();
  if (const auto* ws = dynamic_cast<const winfs::WinStat*>(st->get())) return ws->FileInfo;
  const tarselstat::NativeRecord rec = (*st)->Sys();
  const auto* data = std::any_cast<winfs::FileAttributeData>(&rec);
  if (data == nullptr) return base::Error::Internal("stat record of " + path + " carries no attribute data");
  winfs::FileInformation fi;
  fi.Filename = (*st)->Name();
  fi.Data = *data;
  // A link stands for a symbolic-link reparse point: the mode word is derived from the tag.
  if (fs::IsSymlinkMode((*st)->Mode()) && (data->FileAttributes & winfs::FileAttributeReparsePoint)) {
    fi.ReparseTag = winfs::IoReparseTagSymlink;
  }
  return fi;
}

InitResult Init(DevicePtr dev, const std::string& drive, bool isReFS, uint64_t journalID, USN startUSN) {
  InitResult res;
  auto vol = dev->OpenVolume(drive);
  if (!vol.ok()) {
    level::Error(kLogKey, "Unable to open handle to drive " + drive, "Fault", vol.error());
    res.Err = vol.error();
    return res;
  }
  auto jd = queryJournal(**vol);
  if (!jd.ok()) {
    level::Error(kLogKey, "Unable to query USN Journal for drive " + drive + ". Creating Journal.", "Fault", jd.error());
    jd = createJournal(**vol);
    if (!jd.ok()) {
      res.Err = jd.error();
      return res;  // the volume is released on the way out
    }
    res.Code = ErrorCode::JournalNotExists;
  } else if (journalID != jd->UsnJournalID) {
    level::Error(kLogKey, "Journal ID mismatch for " + drive + ".");
    res.Code = ErrorCode::JournalIDMismatch;
  } else if (startUSN < jd->FirstUsn) {
    level::Error(kLogKey, "USN Journal purged old entries.");
    res.Code = ErrorCode::LastUSNNotFound;
  } else if (startUSN > jd->NextUsn) {
    // The last backup cannot have kept a position the journal has not reached: whatever lies between its end
    // and that position would never be reported.
    level::Error(kLogKey, "USN Journal position " + std::to_string(startUSN) + " is past the journal's end " +
                              std::to_string(jd->NextUsn) + ".");
    res.Code = ErrorCode::LastUSNNotFound;
  }
  auto reader = std::make_shared<helperImpl>(std::move(dev), std::move(vol).value(), *jd, isReFS, startUSN);
  if (!res.Code) {
    // Only a read tells whether a record starts at the position (and whether it was purged since the query):
    // the first batch is read now, so a position the journal refuses turns into a folder walk before the
    // walk starts instead of failing it half-way. Any other error of that read is the walk's, as that of any
    // later read is: the first Next reports it.
    if (base::Error first = reader->ReadFirstBatch(); startRefused(first)) {
      level::Error(kLogKey, "USN Journal cannot be read from position " + std::to_string(startUSN) + ".", "Fault",
                   first);
      res.Code = ErrorCode::LastUSNNotFound;
    }
  }
  if (res.Code) res.Err = base::Error(base::ErrorKind::kOther, ErrorText(*res.Code));
  res.Reader = std::move(reader);
  return res;
}

helperImpl::helperImpl(DevicePtr dev, std::unique_ptr<Volume> vol, const JournalData& jd, bool isReFS, USN startUSN)
    : Helper(jd.UsnJournalID, jd.NextUsn),
      dev_(std::move(dev)),
      driveHandle_(std::move(vol)),
      version_(isReFS ? 3 : 2),
      fileIDType_(isReFS ? FileIDTypeExtended : FileIDTypeNTFS),
      startUSN_(startUSN) {}

base::Error helperImpl::readBatch() {
  ReadRequest req;
  req.StartUsn = startUSN_;
  req.ReasonMask = 0xFFFFFFFF;
  req.UsnJournalID = JournalID();
  const char* failure = "Unable to do read USN Journal for NTFS";
  std::array<uint8_t, ReadRequestV1Size> in{};
  std::span<const uint8_t> input;
  if (version_ == 3) {
    req.MinMajorVersion = 3;
    req.MaxMajorVersion = 3;
    in = EncodeReadRequestV1(req);
    input = std::span<const uint8_t>(in.data(), ReadRequestV1Size);
    failure = "Unable to do read USN Journal for ReFS";
  } else {
    const auto v0 = EncodeReadRequestV0(req);
    std::copy(v0.begin(), v0.end(), in.begin());
    input = std::span<const uint8_t>(in.data(), ReadRequestV0Size);
  }
  buf_.assign(usnReadBuffLen, 0);
  auto n = driveHandle_->Control(FsctlReadUsnJournal, input, buf_);
  if (!n.ok()) {
    level::Error(kLogKey, failure, "Fault", n.error());
    return n.error();
  }
  if (*n > buf_.size()) return base::Error::Internal("journal read reports more bytes than its buffer holds");
  usnRecords_.clear();
  curIndex_ = 0;
  auto end = ParseBatch(version_, std::span<const uint8_t>(buf_.data(), *n), LastUSN(), records_);
  if (!end.ok()) return end.error();
  for (Record& r : records_) {
    auto e = std::make_shared<Entry>();
    e->Ino = r.Ino;
    e->ParentIno = r.ParentIno;
    e->Usn = r.Usn;
    e->Filename = std::move(r.FileName);
    e->fileInfo = winfs::FileInformation::Empty(e->Filename);
    usnRecords_.push_back(std::move(e));
  }
  startUSN_ = end->NextUsn;
  passedLast_ = end->PassedLast;
  return {};
}

base::Error helperImpl::ReadFirstBatch() {
  firstErr_ = readBatch();
  firstRead_ = true;
  return firstErr_;
}

base::Result<EntryPtr> helperImpl::Next() {
  if (!failed_.ok()) return failed_;
  if (ended_) return EntryPtr();
  // The batch read at Init is served as it is, an empty one included: that read found the end.
  const bool readAtInit = std::exchange(firstRead_, false);
  base::Error err = std::exchange(firstErr_, {});
  if (!readAtInit && curIndex_ >= usnRecords_.size()) {
    usnRecords_.clear();
    curIndex_ = 0;
    // A batch that met a record past LastUSN was the last one: everything after it belongs to the next scan.
    if (driveHandle_ && !passedLast_) err = readBatch();
  }
  if (!err.ok()) {
    level::Error(kLogKey, "Error in read journal.", "Fault", err);
    usnRecords_.clear();
    closeVolume();
    failed_ = err;
    return err;
  }
  if (curIndex_ < usnRecords_.size()) return usnRecords_[curIndex_++];
  // The volume stays open: the entries served are resolved after the whole journal was read. Nothing is
  // read after the end.
  ended_ = true;
  return EntryPtr();
}

void helperImpl::UpdatePathAndStat(Entry& entry) {
  if (!driveHandle_) {
    entry.fileInfo = winfs::FileInformation::Empty(entry.Filename);
    return;
  }
  const auto desc = EncodeFileIDDescriptor(FileIDDescriptor{24, fileIDType_, entry.Ino});
  auto file = driveHandle_->OpenByID(desc);
  if (!file.ok()) {
    // Gone since the record was written (the identifier names no file any more: not found, or refused as
    // no file's): the walk treats the entry as deleted. Any other failure says nothing about the file.
    const base::ErrorKind k = file.error().kind();
    if (k != base::ErrorKind::kNotFound && k != base::ErrorKind::kInvalid) entry.Unresolved = file.error();
    entry.fileInfo = winfs::FileInformation::Empty(entry.Filename);
    return;
  }
  auto raw = readFinalPath(**file);
  file->reset();  // the path is known; the file is not needed any more
  if (!raw.ok()) {
    level::Error("Failed to get filepath. FRN", entry.Ino.LowBytes, "FileName", entry.Filename, "Fault",
                 raw.error().message(), "USN", entry.Usn);
    entry.Unresolved = raw.error();
    entry.fileInfo = winfs::FileInformation::Empty(entry.Filename);
    return;
  }
  finalPath fp = tidyFinalPath(*raw, &base::nativepath::Base);
  entry.Filepath = std::move(fp.path);
  entry.Filename = std::move(fp.name);
  auto info = dev_->FileInfo(entry.Filepath);
  if (!info.ok()) {
    level::Error("Failed to get fileinfo for. FRN", entry.Ino.LowBytes, "FileName", entry.Filepath);
    if (!info.error().IsNotFound()) entry.Unresolved = info.error();
    entry.fileInfo = winfs::FileInformation::Empty(entry.Filename);
    return;
  }
  entry.fileInfo = std::move(info).value();
}

base::Result<std::string> readFinalPath(OpenedFile& f) {
  std::u16string buf(maxFileNameLen, u'\0');
  for (int attempt = 0; attempt < finalPathAttempts; attempt++) {
    auto n = f.FinalPathName(buf);
    if (!n.ok()) return n.error();
    if (*n < buf.size()) {
      return winapi::Utf16ToUtf8(std::u16string_view(buf.data(), *n), *n);  // stops at a NUL too
    }
    // A deep path does not fit: the system said how much room it needs.
    if (*n > maxFinalPathLen) {
      return base::Error::Invalid("final path needs " + std::to_string(*n) + " units, more than any path has");
    }
    buf.assign(*n, u'\0');
  }
  return base::Error::Other("final path did not fit the buffer after " + std::to_string(finalPathAttempts) +
                            " attempts");
}

finalPath tidyFinalPath(std::string_view raw, std::string (*lastElement)(std::string_view)) {
  if (raw.size() > 3 && raw.substr(0, 4) == "\\\\?\\") raw.remove_prefix(4);
  finalPath fp;
  fp.path = std::string(raw);
  fp.name = lastElement(raw);
  return fp;
}

}  // namespace quillon::usn
