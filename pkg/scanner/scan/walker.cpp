// Walk orchestration: construction, the worker pool, the work queue with its depth-first overflow, the
// finishing task and abort.
#include "pkg/scanner/scan/walker_internal.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "logger/level/level.h"
#include "base/paths.h"
#include "base/text.h"
#include "pkg/fs/dircloser.h"
#include "pkg/scanner/scan/pathutil.h"

namespace quillon::scan {

namespace {

size_t chanLen(int workers) { return static_cast<size_t>(workers) * 3 / 2; }

// The result queues hold chanLen runs of this many items rather than chanLen items: with a few items of
// room, every item found cost a hand-over between threads (a wake-up of the taker or of a waiting worker),
// which made a walk that finds everything new twice as slow. 768 items with two workers stay far below a
// megabyte, still bounded whatever the size of the tree. The one taker is woken when the queue is half full
// (or every 2 ms), and a worker waiting on the full queue once half of it is free, not for every item.
constexpr size_t kResultRun = 256;
ResultQueuePtr newResultQueue(int workers) {
  const size_t capacity = chanLen(workers) * kResultRun;
  return std::make_shared<ResultQueue>(
      base::BatchOptions{.capacity = capacity, .wakeAt = capacity / 2, .poll = std::chrono::milliseconds{2}});
}

void appendList(std::ostringstream& os, const std::vector<std::string>& v) {
  os << '[';
  for (size_t i = 0; i < v.size(); i++) os << (i ? " " : "") << v[i];
  os << ']';
}

// The telemetry items of one folder scan, handed to the collector in one burst when the folder is done:
// put one by one as they arise, nearly every item would wake the collector thread, which cost more than
// the rest of an unchanged entry's checks. Folders processed inline nest their own batch.
class statBatch {
 public:
  static constexpr size_t flushAt = 1024;  // bounds the buffer in very large folders

  explicit statBatch(walkerImpl* w) : owner(w), prev(current) { current = this; }
  ~statBatch() {
    flush();
    current = prev;
  }
  statBatch(const statBatch&) = delete;
  statBatch& operator=(const statBatch&) = delete;

  // The batch collecting for w on this thread, or null.
  static statBatch* of(const walkerImpl* w) { return current != nullptr && current->owner == w ? current : nullptr; }

  void put(telemetry::Item item) {
    items.push_back(std::move(item));
    if (items.size() >= flushAt) flush();
  }

 private:
  void flush() {
    owner->putStats(items);
    items.clear();
  }

  static thread_local statBatch* current;
  walkerImpl* const owner;
  statBatch* const prev;
  std::vector<telemetry::Item> items;
};

thread_local statBatch* statBatch::current = nullptr;

// The folders a worker found while the work queue was full, scanned by that worker next, the last found first.
// Scanning them at once instead, one nested call per level, ran the stack out in deep trees; kept on a list
// the stack stays flat at any depth. A folder put aside unopened holds no handle of its own, so a wide folder
// does not open all its subfolders at once.
class pendingFolders {
 public:
  explicit pendingFolders(const walkerImpl* w) : owner(w), prev(current) { current = this; }
  ~pendingFolders() { current = prev; }
  pendingFolders(const pendingFolders&) = delete;
  pendingFolders& operator=(const pendingFolders&) = delete;

  // The list of the worker of w running on this thread, or null on any other thread.
  static pendingFolders* of(const walkerImpl* w) { return current != nullptr && current->owner == w ? current : nullptr; }

  void put(workItem item) { items.push_back(std::move(item)); }
  std::optional<workItem> take() {
    if (items.empty()) return std::nullopt;
    std::optional<workItem> out(std::move(items.back()));
    items.pop_back();
    return out;
  }

 private:
  static thread_local pendingFolders* current;
  const walkerImpl* const owner;
  pendingFolders* const prev;
  std::vector<workItem> items;
};

thread_local pendingFolders* pendingFolders::current = nullptr;

}  // namespace

std::string FormatWalkParams(const WalkParams& p) {
  std::ostringstream os;
  os << std::boolalpha << "{FSetDir:" << p.FSetDir << " RootPaths:";
  appendList(os, p.RootPaths);
  os << " ExcludeFolders:";
  appendList(os, p.ExcludeFolders);
  os << " ExcludeExts:" << p.ExcludeExts << " IncludeExts:" << p.IncludeExts << " WorkerCount:" << p.WorkerCount
     << " TMWorkerCount:" << p.TMWorkerCount << " UseUSN:" << p.UseUSN << " SmartScan:" << p.SmartScan
     << " ForceScan:" << p.ForceScan << " AgeThreshold:" << p.AgeThreshold << " SkipACL:" << p.SkipACL
     << " DBFilePath:" << p.DBFilePath << " SqliteNConn:" << p.SqliteNConn << " WalkType:" << p.WalkType
     << " IsReFS:" << p.IsReFS << " JournalID:" << p.JournalID << " LastUSN:" << p.LastUSN
     << " FullWalkAge:" << p.FullWalkAge << '}';
  return os.str();
}

JournalOpen OpenJournal(WalkParams& p, const JournalOpener& openJournal) {
  JournalOpen jo;
  if (!p.UseUSN) return jo;
  if (p.RootPaths.empty()) {
    jo.Err = base::Error::Invalid("a journal walk needs a root path to name its volume");
    jo.IsJournalError = true;
  } else if (!openJournal) {
    jo.Err = base::Error(base::ErrorKind::kUnsupported, "USN journal reader not available");
    jo.IsJournalError = true;
  } else {
    // A POSIX path names no volume: the journal is that of the file system the file set folder is on.
    std::string volume(base::nativepath::VolumeName(p.RootPaths[0]));
    if (volume.empty()) volume = p.FSetDir;
    jo = openJournal(volume, p.IsReFS, p.JournalID, p.LastUSN);
  }
  if (!jo.Err.ok() && jo.IsJournalError) {
    level::Warn("scan", "Error while initializing USN Journal. Converting to folderwalk...", "error",
                jo.Err.message());
    p.WalkType = walkTypeFolderWalk;
  }
  return jo;
}

base::Result<std::unique_ptr<Walker>> NewWalker(fs::FileSystemPtr fsys, const WalkParams& in, WalkResources res) {
  const WalkParams p = WithDefaults(in);
  if (!fsys) return base::Error::Invalid("FileSystem not specified for the walk");
  if (!res.Smap) return base::Error::Invalid("State map not specified for the walk");

  pathfilter::FilterBuilder b;
  for (const auto& f : p.ExcludeFolders) b = std::move(b).AddExcludeFolder(f);
  for (const auto& f : p.RootPaths) b = std::move(b).AddIncludeFolder(f);
  if (!p.ExcludeExts.empty()) b = std::move(b).AddExcludeExtensions(p.ExcludeExts);
  if (!p.IncludeExts.empty()) b = std::move(b).AddIncludeExtensions(p.IncludeExts);
  auto filter = b.Build();
  if (!filter.ok()) return filter.error();
  return std::unique_ptr<Walker>(new walkerImpl(std::move(fsys), p, std::move(filter).value(), std::move(res)));
}

walkerImpl::walkerImpl(fs::FileSystemPtr fsys, WalkParams p, pathfilter::Filter f, WalkResources res)
    : fs(std::move(fsys)),
      stateMap(std::move(res.Smap)),
      tm(std::move(res.Tm)),
      journal(std::move(res.Journal)),
      itemsCh(newResultQueue(p.WorkerCount)),
      dirCh(chanLen(p.WorkerCount)),
      tlogCh(newResultQueue(p.WorkerCount)),
      params(std::move(p)),
      filter(std::move(f)),
      inoHelper(fs->GetInodeHelper(params.UseUSN, params.IsReFS)) {}

walkerImpl::~walkerImpl() {
  // The consumer is gone: stop every loop and unblock producers waiting on full queues, then join.
  abortCh.Fire();
  itemsCh->Close();
  tlogCh->Close();
  if (finisher.joinable()) finisher.join();
  for (auto& t : workers) t.join();
  if (tlogTask.joinable()) tlogTask.join();
}

base::Result<ResultQueuePtr> walkerImpl::Walk() {
  if (walkStarted.exchange(true)) return base::Error::Invalid("the walk was already started");
  if (params.WalkType == walkTypeUSNWalk) return usnWalk();

  const std::string& root = params.FSetDir;
  if (base::Error err = noteFileSetDir("scan"); !err.ok()) return err;
  auto dir = fs->OpenDir(root);
  if (!dir.ok()) {
    level::Error("scan", "Unable to do OpenDir", "Path", root, "error", dir.error());
    return dir.error();
  }
  fs::DirCloser rootDir(std::move(dir).value());
  auto st = fs->Lstat(root);
  if (!st.ok()) {
    level::Error("scan", "Unable to stat root path", "Path", root, "error", st.error());
    return st.error();
  }
  auto acl = calculateACL(**st);
  if (!acl.ok()) {
    level::Error("scan", "Unable to calculate acl for fset", "Path", root, "error", acl.error());
    return acl.error();
  }
  ResultItem rootItem;
  rootItem.DiskPath = root;
  rootItem.Stat = *st;
  rootItem.Age = MaxAge;
  rootItem.ACL = acl->ACL;
  rootItem.ACLSum = acl->Sum;
  rootItem.ChangeType = ChangeType::Added;
  rootItem.MDAttr = fs->MDAttr(**st);
  // Both queues have room for one element and nothing else runs yet, so neither call waits.
  itemsCh->Push(std::move(rootItem));
  workItem rootFolder;
  rootFolder.dir = rootDir.Release();
  rootFolder.st = std::move(st).value();
  sendChildDir(std::move(rootFolder));
  finisher = std::thread([this] { finishWalk(); });
  startWorkers();
  return itemsCh;
}

void walkerImpl::startWorkers() {
  workers.reserve(static_cast<size_t>(params.WorkerCount));
  for (int i = 0; i < params.WorkerCount; i++) workers.emplace_back([this] { walkWorker(); });
}

void walkerImpl::finishWalk() {
  pathsWG.Wait();
  closeWalk();
}

void walkerImpl::closeWalk() {
  // The last look, for a folder that went where nothing else showed it (a first walk records no
  // deletions; a smart scan lists nothing): before the queue closes, so the walk ends aborted.
  if (!aborted()) fileSetDirStands();
  if (tm) tm->Close();
  itemsCh->Close();
  workerShutdown.Fire();
  dirCh.Close();
}

void walkerImpl::walkWorker() {
  pendingFolders pending(this);
  for (;;) {
    std::optional<workItem> item = dirCh.Pop();
    if (!item) {
      level::Info("scan", "Scan Worker shutting down");
      return;
    }
    runFolder(std::move(*item));
    while (std::optional<workItem> next = pending.take()) runFolder(std::move(*next));
  }
}

void walkerImpl::runFolder(workItem item) {
  if (aborted()) {
    fs::DirCloser(std::move(item.dir)).Close();
  } else {
    const std::string serverPath = item.serverPath;
    if (auto err = processDir(std::move(item)); !err.ok()) {
      level::Error("scan", "Error in processDir", "path", serverPath, "error", err);
      AbortWalk("Error in processing directory");
    }
  }
  folderDone();
}

void walkerImpl::folderDone() {
  if (auto err = pathsWG.Done(); !err.ok()) level::Error("scan", "Folder counter out of step", "error", err);
}

bool walkerImpl::openFolder(workItem& item) {
  auto child = item.entry->OpenDir();
  if (!child.ok()) {
    level::Error("scan", "Unable to do OpenDir", "Path", item.serverPath, "error", child.error());
    sendStat(telemetry::key::FolderMissed, 1);
    // A folder missed is skipped, unless it went with the whole file set.
    if (!fs->IsExist(child.error())) fileSetDirStands();
    return false;
  }
  addFolderStats(item.ct);
  item.dir = std::move(child).value();
  item.entry.reset();
  return true;
}

smap::Entry RowOf(const ResultItem& item) {
  smap::Entry e;
  e.Path = item.ServerPath;
  e.Age = item.Age;
  if (item.ChangeType == ChangeType::AgeUpdation) {
    e.IsDir = item.Stat && item.Stat->IsDir();
    return e;
  }
  if (item.ChangeType == ChangeType::IdentityUpdation) {
    e.IsDir = item.Stat && item.Stat->IsDir();
    e.INo = item.Ino.Low();
    e.INoHigh = item.Ino.High();
    e.ChType = static_cast<int32_t>(item.ChangeType);
    return e;
  }
  if (item.Stat) {
    const tarselstat::Stat& s = *item.Stat;
    e.IsDir = s.IsDir();
    e.MTime = base::UnixSeconds(s.ModTime());
    e.Size = s.Size();
    e.Mode = s.SystemMode();
  }
  e.Mdattr = item.MDAttr;
  e.INo = item.Ino.Low();
  e.INoHigh = item.Ino.High();
  e.ChType = static_cast<int32_t>(item.ChangeType);
  e.ACLSum = item.ACLSum;
  return e;
}

base::Error scanAborted() { return base::Error(base::ErrorKind::kAborted, "scan aborted"); }

int64_t nowSeconds() {
  return base::UnixSeconds(std::chrono::time_point_cast<base::Ticks>(std::chrono::system_clock::now()));
}

bool walkerImpl::emitChange(std::string diskPath, std::string serverPath, fs::StatPtr stat, const fs::Inode& ino,
                        ACLResult& acl, ChangeType ct) {
  ResultItem ri;
  ri.DiskPath = std::move(diskPath);
  ri.Stat = std::move(stat);
  ri.Ino = ino;
  ri.Age = MaxAge;
  ri.ACL = acl.ACL;
  ri.ACLSum = acl.Sum;
  ri.ChangeType = ct;
  ri.ServerPath = std::move(serverPath);
  ri.MDAttr = fs->MDAttr(*ri.Stat);
  return emit(std::move(ri));
}

bool walkerImpl::descendOrCount(const fs::DirEntryPtr& entry, const fs::StatPtr& stat, ChangeType ct,
                            const std::string& serverPath, int childLevel, folderRecord record) {
  if (!stat->IsDir()) {
    addFileStats(ct, *stat, serverPath);
    sendStat(telemetry::key::MaxDepth, childLevel);
    return true;
  }
  workItem item{nullptr, entry, ct, stat, serverPath, childLevel, record};
  // A folder that will wait on this worker's own list is opened only when its turn comes; one the smart
  // scan will take from the state map is never opened (it is not listed).
  const bool willWait = pendingFolders::of(this) != nullptr && dirCh.Size() >= dirCh.Capacity();
  if (!willWait && !(record.looked && willSmartScan(item)) && !openFolder(item)) return false;
  sendChildDir(std::move(item));
  return true;
}

bool walkerImpl::emitAgeUpdate(const workItem& folder, int64_t maxMtime) {
  if (folder.serverPath.empty()) return true;
  ResultItem age;
  age.Stat = folder.st;
  age.Age = std::max(base::UnixSeconds(folder.st->ModTime()), maxMtime);
  // Times are compared in whole seconds: a folder changed again within the second it was listed in keeps
  // the time its age records, and a later smart walk would take the old listing for it. An age from this
  // second (or a later one) is recorded a second earlier, so the folder is listed again next time.
  const int64_t now = nowSeconds();
  age.Age = std::min(age.Age, now - 1);
  age.ChangeType = ChangeType::AgeUpdation;
  age.ServerPath = folder.serverPath;
  return emit(std::move(age));
}

bool walkerImpl::emitIdentity(std::string serverPath, const fs::StatPtr& stat, const fs::Inode& ino) {
  ResultItem item;
  item.Stat = stat;
  item.Ino = ino;
  item.ChangeType = ChangeType::IdentityUpdation;
  item.ServerPath = std::move(serverPath);
  return emit(std::move(item));
}

void walkerImpl::sendChildDir(workItem item) {
  if (abortCh.IsSet()) {
    level::Error("scan", "Received abort. Not enqueing the directory");
    fs::DirCloser(std::move(item.dir)).Close();
    return;
  }
  // Raised before the folder is handed on and lowered once it is done, so the walk cannot look finished
  // meanwhile. The caller is inside a folder that still counts (or is Walk, before anything waits on the
  // count), so the count cannot reach zero before this.
  pathsWG.Add(1).IgnoreError();  // raising never fails
  if (dirCh.TryPush(std::move(item))) return;  // left untouched when it fails
  // A worker never waits on the queue it takes from: it does the folder itself, after the current one.
  if (pendingFolders* pending = pendingFolders::of(this)) {
    pending->put(std::move(item));
    return;
  }
  if (!dirCh.Push(std::move(item))) folderDone();  // closed only once the walk is over; the handle went with it
}

void walkerImpl::collectingStats(const std::function<void()>& work) {
  statBatch batch(this);
  work();
}

base::Error walkerImpl::processDir(workItem item) {
  statBatch batch(this);
  auto smart = checkForSmartScan(item);
  if (!smart.ok()) {
    fs::DirCloser(std::move(item.dir)).Close();
    return smart.error();
  }
  if (*smart) {
    if (!item.dir) addFolderStats(item.ct);  // counted as openFolder would have
    return smartScanDir(std::move(item));
  }
  if (!item.dir && !openFolder(item)) return {};  // counted as missed
  return fullScanDir(std::move(item));
}

void walkerImpl::AbortWalk(std::string_view reason) {
  std::lock_guard<std::mutex> lk(mutex);
  if (errorSet.load(std::memory_order_relaxed)) return;
  errMsg = std::string(reason);
  abortCh.Fire();
  errorSet.store(true, std::memory_order_release);
}

// Without the lock: the result pipeline asks for every item it takes.
bool walkerImpl::Error() const { return errorSet.load(std::memory_order_acquire); }

std::string walkerImpl::ErrMsg() const {
  std::lock_guard<std::mutex> lk(mutex);
  return errMsg;
}

base::Error walkerImpl::noteFileSetDir(std::string_view logKey) {
  const std::string& root = params.FSetDir;
  auto same = sameFileSetDir();
  if (!same.ok()) {
    level::Error(logKey, "Unable to identify the file set folder", "Path", root, "error", same.error());
    return same.error();
  }
  if (!*same) return base::Error::Other("file set folder " + root + " was replaced during the scan");
  return {};
}

base::Result<bool> walkerImpl::sameFileSetDir() {
  auto now = fs->Identity(params.FSetDir);
  if (!now.ok()) return now.error();
  std::lock_guard<std::mutex> lk(rootMu);
  if (!rootID) rootID = *now;
  return *rootID == *now;
}

bool walkerImpl::fileSetDirStands() {
  if (aborted()) return false;
  const std::string& root = params.FSetDir;
  auto same = sameFileSetDir();
  if (same.ok() && *same) return true;
  std::string reason;
  if (same.ok()) {
    reason = "file set folder " + root + " was replaced during the scan";
  } else if (!fs->IsExist(same.error())) {
    reason = "file set folder " + root + " disappeared during the scan";
  } else {
    // Not known to be gone, but not known to stand either: nothing found gone below it can be trusted.
    reason = "file set folder " + root + " cannot be examined during the scan: " + same.error().message();
  }
  level::Error("scan", "Ending the walk: its file set folder went", "Path", root, "error", reason);
  AbortWalk(reason);
  return false;
}

namespace {

// The record key of an entry: the identifier's two halves, then the server path.
std::string processedKey(const fs::InodeInfo& ino, std::string_view serverPath) {
  const int64_t halves[2] = {ino.Low(), ino.High()};
  std::string key(reinterpret_cast<const char*>(halves), sizeof halves);
  key.append(serverPath);
  return key;
}

}  // namespace

bool walkerImpl::isInodeProcessed(const fs::InodeInfo& ino, std::string_view serverPath) {
  if (!params.UseUSN || params.WalkType != walkTypeUSNWalk || journalLostSet) return false;
  // An unknown identity says nothing about the entry: treating it as seen would skip unrelated files.
  if (ino.Low() == 0 && ino.High() == 0) return false;
  const std::string key = processedKey(ino, serverPath);
  std::lock_guard<std::mutex> lk(inoMutex);
  return processedInode.count(key) != 0;
}

void walkerImpl::proccessInode(const fs::InodeInfo& ino, std::string_view serverPath) {
  if (!params.UseUSN || params.WalkType != walkTypeUSNWalk || journalLostSet) return;
  if (ino.Low() == 0 && ino.High() == 0) return;
  // Records of the same file under names that are gone (it was moved into a folder being listed) go now;
  // the journal names the file only under its new name. A state map that cannot be read here is one whose
  // every answer is in doubt, not a stale record: the walk ends.
  if (auto own = processSmapDelete(ino, ""); !own.ok()) {
    level::Error("scan", "Got error in reading the smap entries of a file", "Path", serverPath, "error", own.error());
    AbortWalk("Got error in reading smap entries. Error: " + own.error().message());
  }
  markProcessed(ino, serverPath);
}

void walkerImpl::markProcessed(const fs::InodeInfo& ino, std::string_view serverPath) {
  if (ino.Low() == 0 && ino.High() == 0) return;
  std::string key = processedKey(ino, serverPath);
  std::lock_guard<std::mutex> lk(inoMutex);
  processedInode.insert(std::move(key));
  // A folder compared here is compared already when a parent climb reaches it.
  syncedDir.insert(inoKey{ino.Low(), ino.High()});
}

bool walkerImpl::syncDir(const fs::InodeInfo& ino) {
  // Without an identity a folder cannot be told from another: it is always compared.
  if (ino.Low() == 0 && ino.High() == 0) return true;
  std::lock_guard<std::mutex> lk(inoMutex);
  return syncedDir.insert(inoKey{ino.Low(), ino.High()}).second;
}

void walkerImpl::sendStat(std::string_view key, int64_t value) {
  if (auto* b = statBatch::of(this)) {
    b->put(telemetry::Item(key, value));
  } else if (tm) {
    tm->PutTelemetryItem(telemetry::Item(key, value));
  }
}

void walkerImpl::sendStat(std::string_view key, std::string text) {
  if (auto* b = statBatch::of(this)) {
    b->put(telemetry::Item(key, std::move(text)));
  } else if (tm) {
    tm->PutTelemetryItem(telemetry::Item(key, std::move(text)));
  }
}

void walkerImpl::putStats(std::vector<telemetry::Item>& items) {
  if (tm) tm->PutTelemetryItems(items);
}

std::string walkerImpl::diskPathOf(std::string_view serverPath) const { return joinDiskPath(params.FSetDir, serverPath); }

}  // namespace quillon::scan
