/*
 * Puts a layer between SQLite and its default VFS that passes calls on and, on request, answers a
 * chosen one with an error. Install registers the layer, and from then on vOpen decides for each
 * file whether it is watched and hands SQLite kMethods, whose functions forward to the real file
 * lying behind the wrapper. Calls that can fail go through judge, which counts them and compares
 * the count with the one process-wide plan that Arm and Disarm rewrite. Install has to come first,
 * because the forwarding functions rely on realVFS. Watch has to precede the opening of the files
 * it is meant for.
 */
#include "pkg/scanner/smap/sqlitesmap/testutil_faultvfs.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quillon::sqlitesmap::faultvfs {
namespace {

constexpr const char* kName = "quillon-fault";

// Atomics, since SQLite may call in from several threads while a test rearms or reads the
// counters.
struct plan {
  std::atomic<bool> armed{false};
  std::atomic<int> op{0};
  std::atomic<int64_t> nth{0};
  std::atomic<bool> sticky{false};
  // Indexed by the integer value of Op, so kOpCount must grow along with the enum.
  std::array<std::atomic<int64_t>, kOpCount> counts{};
  std::atomic<int64_t> failed{0};
};

plan& thePlan() {
  static plan p;
  return p;
}

std::mutex& watchMu() {
  static std::mutex mu;
  return mu;
}
std::string& watchPrefix() {  // guarded by watchMu()
  static std::string prefix;
  return prefix;
}

// Only fWrite tells the two failures apart; elsewhere fails folds them into one.
enum class verdict { pass, failFirst, failAgain };

// Counts one call of a watched file and says whether it is to fail, and whether it is the first to fail.
verdict judge(Op op) {
  plan& p = thePlan();
  // Counted even while disarmed, so a run without faults shows how many calls there are to fail.
  // The increment comes first, which makes the first call number 1.
  const int64_t n = ++p.counts[static_cast<int>(op)];
  if (!p.armed.load() || p.op.load() != static_cast<int>(op)) return verdict::pass;
  const int64_t nth = p.nth.load();
  // With nth 3, calls 1 and 2 pass and call 3 is failFirst; call 4 passes unless sticky is set,
  // when it is failAgain.
  if (n != nth && !(p.sticky.load() && n > nth)) return verdict::pass;
  ++p.failed;
  return n == nth ? verdict::failFirst : verdict::failAgain;
}

// Asking counts the call, so each operation may ask only once.
bool fails(Op op) { return judge(op) != verdict::pass; }

sqlite3_vfs* realVFS = nullptr;

// The file as SQLite holds it: our methods in front, the default VFS's file right behind.
struct faultFile {
  // Must stay the first member: SQLite passes a pointer to it, and self casts that back to the
  // whole faultFile.
  sqlite3_file base;
  sqlite3_file* real;
  bool watched;
};

faultFile* self(sqlite3_file* f) { return reinterpret_cast<faultFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }
// The watched test comes first so that calls on other files are not even counted.
bool watchedFails(sqlite3_file* f, Op op) { return self(f)->watched && fails(op); }

int fClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }

int fRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (watchedFails(f, Op::Read)) return SQLITE_IOERR_READ;
  return real(f)->pMethods->xRead(real(f), buf, n, off);
}

int fWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // judge is called once and its verdict kept, since a second call would count the same write
  // twice.
  const verdict v = self(f)->watched ? judge(Op::Write) : verdict::pass;
  if (v == verdict::pass) return real(f)->pMethods->xWrite(real(f), buf, n, off);
  // The disk fills up in the middle of the write: what fitted is on it, torn, and the rest never comes.
  if (v == verdict::failFirst && n > 1) real(f)->pMethods->xWrite(real(f), buf, n / 2, off);
  // For a first failing write of 4096 bytes, the leading 2048 have reached the real file by now; a
  // repeated failure, or a write of one byte, leaves nothing there.
  return SQLITE_FULL;
}

int fTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (watchedFails(f, Op::Truncate)) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int fSync(sqlite3_file* f, int flags) {
  if (watchedFails(f, Op::Sync)) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}

int fFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }

int fLock(sqlite3_file* f, int level) {
  if (watchedFails(f, Op::Lock)) return SQLITE_IOERR_LOCK;
  return real(f)->pMethods->xLock(real(f), level);
}

int fUnlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }

int fCheckReservedLock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }

int fFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }

int fSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }

int fDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int fShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (watchedFails(f, Op::ShmMap)) return SQLITE_IOERR_SHMMAP;
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}

int fShmLock(sqlite3_file* f, int offset, int n, int flags) {
  // The flag is tested before watchedFails, so a release neither fails nor advances the count.
  if ((flags & SQLITE_SHM_LOCK) != 0 && watchedFails(f, Op::ShmLock)) return SQLITE_IOERR_SHMLOCK;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void fShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }

int fShmUnmap(sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); }

int fFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), off, n, out);
}

int fUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

// Filled by position, in the order of sqlite3_io_methods; version 3 tells SQLite that the
// shared-memory and fetch entries are present.
const sqlite3_io_methods kMethods = {
    3,         fClose,     fRead,     fWrite,      fTruncate,  fSync,  fFileSize,
    fLock,     fUnlock,    fCheckReservedLock,     fFileControl,       fSectorSize,
    fDeviceCharacteristics, fShmMap,  fShmLock,    fShmBarrier, fShmUnmap, fFetch, fUnfetch,
};

int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  faultFile* ff = self(f);
  // Cleared before anything can fail: after an injected open error SQLite finds no methods and
  // does not call xClose on a real file that was never opened.
  ff->base.pMethods = nullptr;
  // This space exists because Install adds the real VFS's szOsFile to the size of faultFile.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->watched = false;
  // SQLite passes a null name for temporary files; they stay unwatched.
  if (name != nullptr) {
    std::lock_guard<std::mutex> lk(watchMu());
    ff->watched = std::strncmp(name, watchPrefix().c_str(), watchPrefix().size()) == 0;
  }
  if (ff->watched && fails(Op::Open)) return SQLITE_CANTOPEN;
  const int rc = realVFS->xOpen(realVFS, name, ff->real, flags, outFlags);
  // SQLite closes a file whose methods are set even when the open failed; ours then pass the close on.
  if (ff->real->pMethods != nullptr) ff->base.pMethods = &kMethods;
  return rc;
}

// This and the functions below pass realVFS instead of their own first argument, because the
// default VFS expects its own object there.
int vDelete(sqlite3_vfs*, const char* name, int syncDir) { return realVFS->xDelete(realVFS, name, syncDir); }
int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVFS->xAccess(realVFS, name, flags, out);
}
int vFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return realVFS->xFullPathname(realVFS, name, n, out);
}
void* vDlOpen(sqlite3_vfs*, const char* name) { return realVFS->xDlOpen(realVFS, name); }
void vDlError(sqlite3_vfs*, int n, char* out) { realVFS->xDlError(realVFS, n, out); }
void (*vDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return realVFS->xDlSym(realVFS, h, sym); }
void vDlClose(sqlite3_vfs*, void* h) { realVFS->xDlClose(realVFS, h); }
int vRandomness(sqlite3_vfs*, int n, char* out) { return realVFS->xRandomness(realVFS, n, out); }
int vSleep(sqlite3_vfs*, int us) { return realVFS->xSleep(realVFS, us); }
int vCurrentTime(sqlite3_vfs*, double* out) { return realVFS->xCurrentTime(realVFS, out); }
int vGetLastError(sqlite3_vfs*, int n, char* out) { return realVFS->xGetLastError(realVFS, n, out); }
int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return realVFS->xCurrentTimeInt64(realVFS, out); }

// Static, because SQLite keeps the pointer it is given at registration.
sqlite3_vfs theVFS;

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::Truncate: return "truncate";
    case Op::Lock: return "lock";
    case Op::ShmMap: return "shm-map";
    case Op::ShmLock: return "shm-lock";
  }
  return "?";
}

// Must agree with the codes the f functions and vOpen return.
int OpError(Op op) {
  switch (op) {
    case Op::Open: return SQLITE_CANTOPEN;
    case Op::Read: return SQLITE_IOERR_READ;
    case Op::Write: return SQLITE_FULL;
    case Op::Sync: return SQLITE_IOERR_FSYNC;
    case Op::Truncate: return SQLITE_IOERR_TRUNCATE;
    case Op::Lock: return SQLITE_IOERR_LOCK;
    case Op::ShmMap: return SQLITE_IOERR_SHMMAP;
    case Op::ShmLock: return SQLITE_IOERR_SHMLOCK;
  }
  return SQLITE_IOERR;
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) std::abort();
    // Looked up before the registration below; afterwards the default would be the shim itself,
    // and forwarding would never end.
    realVFS = sqlite3_vfs_find(nullptr);
    // Version 2 is the first with xCurrentTimeInt64, which is forwarded.
    if (realVFS == nullptr || realVFS->iVersion < 2) std::abort();
    theVFS = sqlite3_vfs{};
    theVFS.iVersion = 2;
    theVFS.szOsFile = static_cast<int>(sizeof(faultFile)) + realVFS->szOsFile;
    theVFS.mxPathname = realVFS->mxPathname;
    theVFS.zName = kName;
    theVFS.xOpen = vOpen;
    theVFS.xDelete = vDelete;
    theVFS.xAccess = vAccess;
    theVFS.xFullPathname = vFullPathname;
    theVFS.xDlOpen = vDlOpen;
    theVFS.xDlError = vDlError;
    theVFS.xDlSym = vDlSym;
    theVFS.xDlClose = vDlClose;
    theVFS.xRandomness = vRandomness;
    theVFS.xSleep = vSleep;
    theVFS.xCurrentTime = vCurrentTime;
    theVFS.xGetLastError = vGetLastError;
    theVFS.xCurrentTimeInt64 = vCurrentTimeInt64;
    if (sqlite3_vfs_register(&theVFS, 1) != SQLITE_OK) std::abort();
  });
}

void Watch(const std::string& prefix) {
  std::lock_guard<std::mutex> lk(watchMu());
  watchPrefix() = prefix;
}

namespace {
// armed is cleared first and set last, so a call arriving in between passes instead of being
// judged by a half-written plan.
void reset(bool armed, Op op, int64_t nth, bool sticky) {
  plan& p = thePlan();
  p.armed = false;
  for (auto& c : p.counts) c = 0;
  p.failed = 0;
  p.op = static_cast<int>(op);
  p.nth = nth;
  p.sticky = sticky;
  p.armed = armed;
}
}  // namespace

void Arm(Op op, int64_t nth, bool sticky) { reset(true, op, nth, sticky); }

// The operation and number are placeholders: judge stops at the cleared armed flag before reading
// them.
void Disarm() { reset(false, Op::Read, 0, false); }

int64_t Count(Op op) { return thePlan().counts[static_cast<int>(op)].load(); }

int64_t Failed() { return thePlan().failed.load(); }

}  // namespace quillon::sqlitesmap::faultvfs
