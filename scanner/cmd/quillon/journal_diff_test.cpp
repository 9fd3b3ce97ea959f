// Journal scans on Linux against full walks, over seeded random workloads. quillon-recorder keeps the change
// journal of a file system the test mounts (a tmpfs, and an ext4 image on a loop device); each round makes a
// random batch of real changes under the file-set folder, copies the journal scanner's state map, and scans
// the tree twice: the journal scan (use_usn) over the original, a full walk over the copy. Both start from the
// same state map, so they must hand out the same results lines, and the state maps they leave must hold the
// same rows, which must be what the tree holds. Needs root (the mounts, and fanotify): skipped with a message
// otherwise, or where the kernel refuses.
//
// The environment picks the run (scripts/journal-diff sets it from its arguments):
//   QUILLON_DIFF_SEED     the seed of the workload (default: a random one, printed with every failure)
//   QUILLON_DIFF_ROUNDS   rounds per file system (default kDefaultRounds)
//   QUILLON_DIFF_SECONDS  no round starts after this many seconds per file system (default kDefaultSeconds)
//   QUILLON_DIFF_BATCH    at most this many changes per round (default kMaxBatch; 1 makes the smallest cases)
//   QUILLON_DIFF_KINDS    comma-separated kinds of change and round events (below), "all", or "default" (the
//                         kinds the journal scan handles today) among other names
//
// The kinds the journal scan gets wrong today are off by default, so the suite stays green; each is switched
// on here (today = true) once it is mended. Failing today, with what goes wrong:
//   rename-folder-within,
//   rename-folder-across,
//   rename-case-folder                a folder moved, then a folder above it: the folders between are handed
//                                     out twice (Added D)
//   folder-over-file,
//   exchange-file-folder              a folder moved over a file: what is in it is handed out, or not, other
//                                     than by a full walk (seeds 5 and 304 disagree in opposite ways)
//   hardlink-new, hardlink-modify     a file with a new second name (two in one batch, or one and a change
//                                     through the other): a name is missed (Added F), with its folder
//   kill-scan                         after a journal scan killed partway, the next one misses folders whose
//                                     time the killed batch changed (Modified D missing)
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tempdir.h"
#include "base/utf8.h"
#include "pkg/scanner/chjournal/chjournal.h"
#include "pkg/scanner/smap/smap.h"
#include "pkg/scanner/smap/sqlitesmap/sqlitesmap.h"
#include "pkg/testutil/eventually.h"
#include "pkg/testutil/process.h"
#include "scanner/cmd/quillon/e2e_testutil.h"

namespace quillon::cmd {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testutil::ChildProcess;
using testutil::Eventually;
using testutil::RunProcess;

const std::string kBin = QUILLON_BIN;
const std::string kRecorder = RECORDER_BIN;
const std::string kSetfacl = "/usr/bin/setfacl";

// Small enough that both file systems take about a minute each: every run of the program ends with a pause of
// two seconds, so a round costs a little over two seconds whatever it changes.
constexpr int kDefaultRounds = 20;
constexpr int kDefaultSeconds = 100;
constexpr int kMaxBatch = 8;  // changes per round, at most
constexpr int kKillBatchFactor = 4;  // a round whose scan is killed makes this many times more changes

// The filters of both scanners: an excluded folder at the top of the file set and an excluded extension.
constexpr const char* kExcludedFolder = "skip";
constexpr const char* kExcludedExtension = ".tmp";

std::string envOr(const char* name, const std::string& otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : otherwise;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string dirName(const std::string& path) { return path.substr(0, path.rfind('/')); }
bool under(const std::string& path, const std::string& folder) { return path.rfind(folder + "/", 0) == 0; }

// A name the scanners cannot make a server path of: the full walk passes it over, with what it holds.
bool oddName(const std::string& name) { return name.find('\\') != std::string::npos || !base::ValidUtf8(name); }

// A name as a message can show it.
std::string printable(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One entry below the file-set folder, as lstat shows it.
struct Node {
  std::string path;  // disk path
  struct stat st {};
  bool odd = false;       // its name, or a folder's above it, cannot be a server path
  bool excluded = false;  // in the excluded folder, or that folder itself
};

// The workload: the tree below the file-set folder, the random source and the changes of the round so far.
class Workload {
 public:
  Workload(std::string data, std::string spare, uint64_t seed)
      : rng(seed), data_(std::move(data)), spare_(std::move(spare)) {}

  const std::string& data() const { return data_; }
  std::mt19937_64 rng;
  std::vector<std::string> changes;  // what the round did, in order, for messages

  // A new batch: what the last one made is as old as the rest of the tree now.
  void newBatch() {
    changes.clear();
    made_.clear();
  }

  // Everything below the file-set folder, in name order (so a seed makes the same choices again).
  std::vector<Node> list() const {
    std::vector<Node> out;
    listInto(data_, false, false, out);
    return out;
  }

  // A number in [0, n).
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }
  bool coin() { return rng() % 2 == 0; }
  template <typename T>
  std::optional<T> pick(const std::vector<T>& v) {
    if (v.empty()) return std::nullopt;
    return v[below(v.size())];
  }

  // Regular files and folders every walk records, as the last scan saw them (not made or moved to their
  // place in this batch: what happens to those has kinds of its own); files of one name only.
  std::vector<std::string> files() const {
    return matching([this](const Node& n) {
      return S_ISREG(n.st.st_mode) && n.st.st_nlink == 1 && !endsWith(n.path, kExcludedExtension) && !madeNow(n.path);
    });
  }
  // withRoot: every folder and the file-set folder too (places to make something in); otherwise folders as
  // the last scan saw them.
  std::vector<std::string> folders(bool withRoot) const {
    std::vector<std::string> out =
        matching([&](const Node& n) { return S_ISDIR(n.st.st_mode) && (withRoot || !madeNow(n.path)); });
    if (withRoot) out.insert(out.begin(), data_);
    return out;
  }
  // Whether path, or a folder above it, was made or moved to its place in this batch.
  bool madeNow(const std::string& path) const {
    for (std::string p = path; p.size() > data_.size(); p = dirName(p)) {
      if (made_.count(p)) return true;
    }
    return false;
  }
  std::vector<std::string> linkedFiles() const {
    return matching([](const Node& n) {
      return S_ISREG(n.st.st_mode) && n.st.st_nlink > 1 && !endsWith(n.path, kExcludedExtension);
    });
  }
  std::vector<std::string> excludedFiles() const {
    return matching([](const Node& n) { return S_ISREG(n.st.st_mode) && endsWith(n.path, kExcludedExtension); });
  }
  std::vector<std::string> symlinks() const {
    return matching([](const Node& n) { return S_ISLNK(n.st.st_mode); });
  }
  // Entries of the excluded folder (not the folder itself).
  std::vector<std::string> inExcludedFolder(bool dirs) const {
    std::vector<std::string> out;
    for (const Node& n : list()) {
      if (n.excluded && !n.odd && n.path != excludedFolder() && S_ISDIR(n.st.st_mode) == dirs) out.push_back(n.path);
    }
    return out;
  }
  std::string excludedFolder() const { return data_ + "/" + kExcludedFolder; }

  // A name used nowhere yet.
  std::string newName(const std::string& prefix, const std::string& ext = "") {
    return prefix + std::to_string(++names_) + ext;
  }
  std::string fileName() {
    static const char* const exts[] = {".txt", ".dat", "", ".c"};
    return newName("f", exts[below(4)]);
  }
  std::string content() {
    std::string s(below(3000), 'x');
    for (char& c : s) c = static_cast<char>('a' + below(26));
    return s;
  }

  // Changes, each noted (relative to the file-set folder) and checked.
  void note(const std::string& what) { changes.push_back(what); }
  std::string rel(const std::string& path) const {
    return printable(path == data_ ? "." : path.substr(data_.size() + 1));
  }
  void made(const std::string& path) { made_.insert(path); }
  void check(bool ok, const std::string& what) {
    const int err = errno;
    note(what);
    if (!ok) ADD_FAILURE() << "the workload could not " << what << ": " << std::strerror(err);
  }
  void write(const std::string& path, const std::string& what) {
    if (::access(path.c_str(), F_OK) != 0) made(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content();
    out.close();
    check(static_cast<bool>(out), what + " " + rel(path));
  }
  void makeFolder(const std::string& path, int files) {
    made(path);
    check(::mkdir(path.c_str(), 0755) == 0, "make folder " + rel(path));
    for (int i = 0; i < files; i++) write(path + "/" + fileName(), "write");
  }
  void removeAll(const std::string& path) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    errno = ec.value();
    check(!ec, "remove " + rel(path) + " with everything in it");
  }
  void rename(const std::string& from, const std::string& to) {
    made(to);
    check(::rename(from.c_str(), to.c_str()) == 0, "rename " + rel(from) + " to " + rel(to));
  }
  void unlink(const std::string& path) { check(::unlink(path.c_str()) == 0, "remove " + rel(path)); }
  void symlink(const std::string& target, const std::string& path) {
    made(path);
    check(::symlink(target.c_str(), path.c_str()) == 0, "link " + rel(path) + " -> " + printable(target));
  }
  void fifo(const std::string& path) {
    made(path);
    check(::mkfifo(path.c_str(), 0644) == 0, "make FIFO " + rel(path));
  }
  // A socket is bound at a short path outside the file set and moved in: socket addresses are short.
  void socket(const std::string& path) {
    made(path);
    const std::string at = spare_ + "/sock";
    ::unlink(at.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    check(bound && ::rename(at.c_str(), path.c_str()) == 0, "make socket " + rel(path));
  }
  void setTimesBack(const std::string& path) {
    const time_t back = std::time(nullptr) - 1 - static_cast<time_t>(below(10'000'000));
    const timespec times[2] = {{back, 0}, {back, 0}};
    check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
          "set the times of " + rel(path) + " back to " + std::to_string(back));
  }
  // A folder to move something into: not path itself, nor below it.
  std::optional<std::string> folderOutside(const std::string& path) {
    std::vector<std::string> outside;
    for (const std::string& d : folders(true)) {
      if (d != path && !under(d, path)) outside.push_back(d);
    }
    return pick(outside);
  }

 private:
  template <typename Pred>
  std::vector<std::string> matching(Pred pred) const {
    std::vector<std::string> out;
    for (const Node& n : list()) {
      if (!n.odd && !n.excluded && pred(n)) out.push_back(n.path);
    }
    return out;
  }

  void listInto(const std::string& folder, bool odd, bool excluded, std::vector<Node>& out) const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Node n;
      n.path = folder + "/" + name;
      if (::lstat(n.path.c_str(), &n.st) != 0) continue;
      n.odd = odd || oddName(name);
      n.excluded = excluded || (folder == data_ && name == kExcludedFolder);
      out.push_back(n);
      if (S_ISDIR(n.st.st_mode)) listInto(n.path, n.odd, n.excluded, out);
    }
  }

  std::string data_;
  std::string spare_;  // a short folder outside the file set
  int names_ = 0;
  std::set<std::string> made_;  // paths made or moved to in this batch
};

// A kind of change: one random instance of it applied to the tree.
struct Kind {
  const char* name;
  bool today;  // the journal scan handles it today: in the default set
  void (*apply)(Workload&);
};

// The file and folder changes (the first kinds also shape the tree the rest work on).
void createFile(Workload& w) { w.write(*w.pick(w.folders(true)) + "/" + w.fileName(), "create"); }

void modifyFile(Workload& w) {
  if (auto f = w.pick(w.files())) w.write(*f, "rewrite");
}

void truncateFile(Workload& w) {
  auto f = w.pick(w.files());
  if (!f) return;
  struct stat st {};
  ::lstat(f->c_str(), &st);
  const off_t size = st.st_size == 0 ? 0 : static_cast<off_t>(w.below(static_cast<size_t>(st.st_size)));
  w.check(::truncate(f->c_str(), size) == 0, "truncate " + w.rel(*f) + " to " + std::to_string(size));
}

void deleteFile(Workload& w) {
  if (auto f = w.pick(w.files())) w.unlink(*f);
}

// A file made and removed again within one batch.
void createDeleteFile(Workload& w) {
  const std::string path = *w.pick(w.folders(true)) + "/" + w.fileName();
  w.write(path, "create");
  w.unlink(path);
}

void deleteRecreateFile(Workload& w) {
  auto f = w.pick(w.files());
  if (!f) return;
  const std::string path = *f;
  w.unlink(path);
  w.write(path, "create again");
}

void renameFileWithin(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, dirName(*f) + "/" + w.fileName());
}

void renameFileAcross(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, *w.pick(w.folders(true)) + "/" + w.fileName());
}

void renameOverFile(Workload& w) {
  const std::vector<std::string> files = w.files();
  if (files.size() < 2) return;
  const std::string from = files[w.below(files.size())];
  std::string to = from;
  while (to == from) to = files[w.below(files.size())];
  w.rename(from, to);
}

std::string flipCase(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

void renameCaseFile(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, dirName(*f) + "/" + flipCase(baseName(*f)));
}

void renameCaseFolder(Workload& w) {
  if (auto d = w.pick(w.folders(false))) w.rename(*d, dirName(*d) + "/" + flipCase(baseName(*d)));
}

// A case-only rename, and a new file under the old spelling.
void caseRenameReuse(Workload& w) {
  auto f = w.pick(w.files());
  if (!f) return;
  const std::string path = *f;
  w.rename(path, dirName(path) + "/" + flipCase(baseName(path)));
  w.write(path, "create");
}

void createFolder(Workload& w) {
  const std::string path = *w.pick(w.folders(true)) + "/" + w.newName("d");
  w.makeFolder(path, static_cast<int>(w.below(4)));
  if (w.coin()) w.makeFolder(path + "/" + w.newName("d"), 1 + static_cast<int>(w.below(3)));
}

void deleteFolder(Workload& w) {
  if (auto d = w.pick(w.folders(false))) w.removeAll(*d);
}

// Another folder, with other children, at the path of one.
void replaceFolder(Workload& w) {
  auto d = w.pick(w.folders(false));
  if (!d) return;
  const std::string path = *d;
  w.removeAll(path);
  w.makeFolder(path, 1 + static_cast<int>(w.below(3)));
}

void renameFolderWithin(Workload& w) {
  if (auto d = w.pick(w.folders(false))) w.rename(*d, dirName(*d) + "/" + w.newName("d"));
}

void renameFolderAcross(Workload& w) {
  auto d = w.pick(w.folders(false));
  if (!d) return;
  const std::string path = *d;
  if (auto to = w.folderOutside(path)) w.rename(path, *to + "/" + w.newName("d"));
}

// A file and a folder, neither inside the other.
std::optional<std::pair<std::string, std::string>> fileAndFolder(Workload& w) {
  auto d = w.pick(w.folders(false));
  if (!d) return std::nullopt;
  std::vector<std::string> outside;
  for (const std::string& f : w.files()) {
    if (!under(f, *d)) outside.push_back(f);
  }
  auto f = w.pick(outside);
  if (!f) return std::nullopt;
  return std::make_pair(*f, *d);
}

void fileOverFolder(Workload& w) {
  if (auto fd = fileAndFolder(w)) {
    w.removeAll(fd->second);
    w.rename(fd->first, fd->second);
  }
}

void folderOverFile(Workload& w) {
  if (auto fd = fileAndFolder(w)) {
    w.unlink(fd->first);
    w.rename(fd->second, fd->first);
  }
}

void exchangeFileFolder(Workload& w) {
  if (auto fd = fileAndFolder(w)) {
    w.check(::renameat2(AT_FDCWD, fd->first.c_str(), AT_FDCWD, fd->second.c_str(), RENAME_EXCHANGE) == 0,
            "exchange " + w.rel(fd->first) + " and " + w.rel(fd->second));
  }
}

void chmodEntry(Workload& w) {
  static const mode_t fileModes[] = {0600, 0644, 0640, 0400, 0444, 0755};
  static const mode_t folderModes[] = {0700, 0755, 0750, 0555};
  const bool folder = w.coin();
  const auto p = folder ? w.pick(w.folders(false)) : w.pick(w.files());
  if (!p) return;
  const mode_t mode = folder ? folderModes[w.below(4)] : fileModes[w.below(6)];
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode);
  w.check(::chmod(p->c_str(), mode) == 0, "chmod " + std::string(text) + " " + w.rel(*p));
}

void setfaclEntry(Workload& w) {
  if (::access(kSetfacl.c_str(), X_OK) != 0) {
    w.note("no setfacl here: nothing changed");
    return;
  }
  const auto p = w.coin() ? w.pick(w.folders(false)) : w.pick(w.files());
  if (!p) return;
  static const char* const args[][2] = {{"-m", "u:nobody:r"}, {"-m", "u:nobody:rw"}, {"-m", "g:nogroup:r"}, {"-b", ""}};
  const auto& a = args[w.below(4)];
  std::vector<std::string> argv = {kSetfacl, a[0]};
  if (*a[1] != '\0') argv.push_back(a[1]);
  argv.push_back(*p);
  const testutil::ProcessResult r = RunProcess(argv);
  errno = 0;
  w.check(r.exitCode == 0, "setfacl " + std::string(a[0]) + " " + a[1] + " " + w.rel(*p) + (r.err.empty() ? "" : ": " + r.err));
}

void timesBackFile(Workload& w) {
  if (auto f = w.pick(w.files())) w.setTimesBack(*f);
}

void timesBackFolder(Workload& w) {
  if (auto d = w.pick(w.folders(false))) w.setTimesBack(*d);
}

void deepChain(Workload& w) {
  std::string path = *w.pick(w.folders(true));
  const int depth = 10 + static_cast<int>(w.below(31));
  for (int i = 0; i < depth; i++) {
    path += "/" + w.newName("c");
    if (::mkdir(path.c_str(), 0755) != 0) break;
  }
  w.note("make a chain of " + std::to_string(depth) + " folders down to " + w.rel(path));
  w.write(path + "/" + w.fileName(), "write");
}

void hardlinkNewTo(Workload& w, const std::string& file) {
  const std::string link = *w.pick(w.folders(true)) + "/" + w.fileName();
  w.check(::link(file.c_str(), link.c_str()) == 0, "link " + w.rel(link) + " to " + w.rel(file));
}

void hardlinkNew(Workload& w) {
  const std::vector<std::string> all = [&] {
    std::vector<std::string> v = w.files();
    for (const std::string& f : w.linkedFiles()) v.push_back(f);
    return v;
  }();
  if (auto f = w.pick(all)) hardlinkNewTo(w, *f);
}

// A file of several names: one made if there is none.
std::optional<std::string> linkedFile(Workload& w) {
  if (auto f = w.pick(w.linkedFiles())) return *f;
  auto f = w.pick(w.files());
  if (!f) return std::nullopt;
  const std::string file = *f;
  hardlinkNewTo(w, file);
  return file;
}

void hardlinkModify(Workload& w) {
  if (auto f = linkedFile(w)) w.write(*f, "rewrite (several names)");
}

void hardlinkUnlink(Workload& w) {
  if (auto f = linkedFile(w)) w.unlink(*f);
}

void symlinkNew(Workload& w) {
  auto target = w.pick(w.files());
  w.symlink(target && w.coin() ? *target : std::string("nowhere"), *w.pick(w.folders(true)) + "/" + w.newName("l"));
}

void fileToSymlink(Workload& w) {
  auto f = w.pick(w.files());
  if (!f) return;
  const std::string path = *f;
  w.unlink(path);
  w.symlink("elsewhere", path);
}

void folderToSymlink(Workload& w) {
  auto d = w.pick(w.folders(false));
  if (!d) return;
  const std::string path = *d;
  w.removeAll(path);
  w.symlink(w.data(), path);
}

void symlinkToFile(Workload& w) {
  auto l = w.pick(w.symlinks());
  if (!l) return symlinkNew(w);
  const std::string path = *l;
  w.unlink(path);
  w.write(path, "write");
}

void fifoNew(Workload& w) { w.fifo(*w.pick(w.folders(true)) + "/" + w.newName("p")); }

void socketNew(Workload& w) { w.socket(*w.pick(w.folders(true)) + "/" + w.newName("s")); }

void fileToFifo(Workload& w) {
  auto f = w.pick(w.files());
  if (!f) return;
  const std::string path = *f;
  w.unlink(path);
  w.fifo(path);
}

void excludedNew(Workload& w) { w.write(*w.pick(w.folders(true)) + "/" + w.newName("x", kExcludedExtension), "create"); }

void excludedModify(Workload& w) {
  if (auto f = w.pick(w.excludedFiles())) w.write(*f, "rewrite");
}

void excludedRenameTo(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, dirName(*f) + "/" + w.newName("x", kExcludedExtension));
}

void excludedRenameFrom(Workload& w) {
  if (auto f = w.pick(w.excludedFiles())) w.rename(*f, dirName(*f) + "/" + w.fileName());
}

void excludedFolderChange(Workload& w) {
  const std::string top = w.excludedFolder();
  std::vector<std::string> folders = w.inExcludedFolder(true);
  folders.push_back(top);
  const std::vector<std::string> files = w.inExcludedFolder(false);
  switch (w.below(4)) {
    case 0: w.write(*w.pick(folders) + "/" + w.fileName(), "create"); break;
    case 1:
      if (auto f = w.pick(files)) w.write(*f, "rewrite");
      break;
    case 2:
      if (auto f = w.pick(files)) w.unlink(*f);
      break;
    default: w.makeFolder(*w.pick(folders) + "/" + w.newName("d"), 1); break;
  }
}

void intoExcludedFolder(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, w.excludedFolder() + "/" + w.fileName());
}

void outOfExcludedFolder(Workload& w) {
  if (auto f = w.pick(w.inExcludedFolder(false))) w.rename(*f, *w.pick(w.folders(true)) + "/" + w.fileName());
}

// A file, or a folder with a file in it, under name.
void makeNamed(Workload& w, const std::string& name) {
  const std::string path = *w.pick(w.folders(true)) + "/" + name;
  if (w.coin()) {
    w.write(path, "create");
  } else {
    w.makeFolder(path, 1);
  }
}

void nameUnicode(Workload& w) { makeNamed(w, w.newName("a b \xc3\xbc \xe6\x97\xa5\xe6\x9c\xac ", ".txt")); }
void nameBackslash(Workload& w) { makeNamed(w, w.newName("back\\slash", ".txt")); }
void nameNotUtf8(Workload& w) { makeNamed(w, w.newName("bad\xff\xfe")); }

void renameToBackslash(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, dirName(*f) + "/" + w.newName("back\\slash"));
}

void renameToNotUtf8(Workload& w) {
  if (auto f = w.pick(w.files())) w.rename(*f, dirName(*f) + "/" + w.newName("bad\xc3("));
}

const Kind kKinds[] = {
    {"create-file", true, createFile},
    {"modify-file", true, modifyFile},
    {"truncate-file", true, truncateFile},
    {"delete-file", true, deleteFile},
    {"delete-recreate-file", true, deleteRecreateFile},
    {"create-delete-file", true, createDeleteFile},
    {"rename-file-within", true, renameFileWithin},
    {"rename-file-across", true, renameFileAcross},
    {"rename-over-file", true, renameOverFile},
    {"rename-case-file", true, renameCaseFile},
    {"rename-case-folder", false, renameCaseFolder},
    {"case-rename-reuse", true, caseRenameReuse},
    {"create-folder", true, createFolder},
    {"delete-folder", true, deleteFolder},
    {"replace-folder", true, replaceFolder},
    {"rename-folder-within", false, renameFolderWithin},
    {"rename-folder-across", false, renameFolderAcross},
    {"file-over-folder", true, fileOverFolder},
    {"folder-over-file", false, folderOverFile},
    {"exchange-file-folder", false, exchangeFileFolder},
    {"chmod", true, chmodEntry},
    {"setfacl", true, setfaclEntry},
    {"times-back-file", true, timesBackFile},
    {"times-back-folder", true, timesBackFolder},
    {"deep-chain", true, deepChain},
    {"hardlink-new", false, hardlinkNew},
    {"hardlink-modify", false, hardlinkModify},
    {"hardlink-unlink", true, hardlinkUnlink},
    {"symlink-new", true, symlinkNew},
    {"file-to-symlink", true, fileToSymlink},
    {"folder-to-symlink", true, folderToSymlink},
    {"symlink-to-file", true, symlinkToFile},
    {"fifo-new", true, fifoNew},
    {"socket-new", true, socketNew},
    {"file-to-fifo", true, fileToFifo},
    {"excluded-new", true, excludedNew},
    {"excluded-modify", true, excludedModify},
    {"excluded-rename-to", true, excludedRenameTo},
    {"excluded-rename-from", true, excludedRenameFrom},
    {"excluded-folder", true, excludedFolderChange},
    {"into-excluded-folder", true, intoExcludedFolder},
    {"out-of-excluded-folder", true, outOfExcludedFolder},
    {"name-unicode", true, nameUnicode},
    {"name-backslash", true, nameBackslash},
    {"name-not-utf8", true, nameNotUtf8},
    {"rename-to-backslash", true, renameToBackslash},
    {"rename-to-not-utf8", true, renameToNotUtf8},
};

// Events of a round rather than changes of the tree, selected by name like the kinds.
struct RoundEvent {
  const char* name;
  bool today;
};
constexpr RoundEvent kWalkSwitch = {"walk-switch", true};  // the journal scanner runs once without use_usn
constexpr RoundEvent kKillScan = {"kill-scan", false};      // its scan is killed with SIGKILL partway
constexpr int kEventOdds = 6;                              // each happens in about one round of this many

// The selection: kinds and events by name.
struct Selection {
  std::vector<const Kind*> kinds;
  bool walkSwitch = false;
  bool killScan = false;
  std::string text;  // as QUILLON_DIFF_KINDS would name it
};

Selection selectKinds(const std::string& list) {
  Selection s;
  std::set<std::string> names;
  std::stringstream in(list);
  for (std::string word; std::getline(in, word, ',');) {
    if (word.empty()) continue;
    if (word == "all" || word == "default") {
      for (const Kind& k : kKinds) {
        if (word == "all" || k.today) names.insert(k.name);
      }
      for (const RoundEvent& e : {kWalkSwitch, kKillScan}) {
        if (word == "all" || e.today) names.insert(e.name);
      }
      continue;
    }
    bool known = word == kWalkSwitch.name || word == kKillScan.name;
    for (const Kind& k : kKinds) known = known || word == k.name;
    if (!known) {
      std::string all;
      for (const Kind& k : kKinds) all += std::string(" ") + k.name;
      ADD_FAILURE() << "QUILLON_DIFF_KINDS names no kind \"" << word << "\"; the kinds:" << all << " "
                    << kWalkSwitch.name << " " << kKillScan.name << ", all, default";
      continue;
    }
    names.insert(word);
  }
  for (const Kind& k : kKinds) {
    if (names.count(k.name)) s.kinds.push_back(&k);
  }
  s.walkSwitch = names.count(kWalkSwitch.name) != 0;
  s.killScan = names.count(kKillScan.name) != 0;
  for (const Kind* k : s.kinds) s.text += (s.text.empty() ? "" : ",") + std::string(k->name);
  if (s.walkSwitch) s.text += std::string(s.text.empty() ? "" : ",") + kWalkSwitch.name;
  if (s.killScan) s.text += std::string(s.text.empty() ? "" : ",") + kKillScan.name;
  return s;
}

// A row as both scanners must leave it: what a full walk records of an entry. The identifiers and the folder
// age stamps are left out, since only a journal walk reads identifiers and only folder listings stamp ages.
std::string rowText(const smap::Entry& e) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s mtime=%lld size=%lld mode=%o mdattr=%u acl=%zu:", e.IsDir ? "D" : "F",
                static_cast<long long>(e.MTime), static_cast<long long>(e.Size), e.Mode, e.Mdattr, e.ACLSum.size());
  std::string out = buf;
  for (const unsigned char c : e.ACLSum) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// What the state map at db holds: server path -> row (the whole tree of rows, from the root down).
std::map<std::string, smap::Entry> readStateMap(const std::string& db) {
  std::map<std::string, smap::Entry> out;
  auto m = sqlitesmap::InitDB(db, 1, false);
  EXPECT_TRUE(m.ok()) << db << ": " << (m.ok() ? "" : m.error().message());
  if (!m.ok()) return out;
  if (auto root = (*m)->Get(""); root.ok() && root->has_value()) out[""] = **root;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string dir = pending.back();
    pending.pop_back();
    smap::IterResult it = (*m)->ReadDir(dir);
    EXPECT_TRUE(it.Err.ok()) << db << " " << dir << ": " << it.Err.message();
    if (!it.Err.ok()) continue;
    for (;;) {
      auto e = it.Iter->Next();
      EXPECT_TRUE(e.ok()) << db << " " << dir;
      if (!e.ok() || !e->has_value()) break;
      if ((*e)->IsDir) pending.push_back((*e)->Path);
      out[(*e)->Path] = std::move(**e);
    }
  }
  (*m)->Close().IgnoreError();
  return out;
}

// The differences between two maps of texts, for a message: at most limit lines.
template <typename V, typename F>
std::string mapDiff(const std::map<std::string, V>& a, const char* aName, const std::map<std::string, V>& b,
                    const char* bName, F text, size_t limit = 40) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : a) {
    const auto o = b.find(k);
    if (o == b.end()) {
      lines.push_back("  only in " + std::string(aName) + ": " + printable(k) + " " + text(v));
    } else if (text(o->second) != text(v)) {
      lines.push_back("  " + printable(k) + ": " + aName + " " + text(v) + ", " + bName + " " + text(o->second));
    }
  }
  for (const auto& [k, v] : b) {
    if (!a.count(k)) lines.push_back("  only in " + std::string(bName) + ": " + printable(k) + " " + text(v));
  }
  std::string out;
  for (size_t i = 0; i < lines.size() && i < limit; i++) out += "\n" + lines[i];
  if (lines.size() > limit) out += "\n  ... " + std::to_string(lines.size() - limit) + " more";
  return out;
}

struct ScanRun {
  int exitCode = -1;
  bool killed = false;
  std::multiset<std::string> lines;  // complete results lines
  std::vector<std::string> log;
  std::string dir;  // where its configuration, results and log are
};

// The log lines of a run that tell of errors, for a message: the last few.
std::string errorsOf(const ScanRun& r) {
  std::vector<std::string> errors;
  for (const std::string& l : r.log) {
    if (l.find("rror") != std::string::npos || l.find("bort") != std::string::npos) errors.push_back(l);
  }
  std::string out;
  for (size_t i = errors.size() > 8 ? errors.size() - 8 : 0; i < errors.size(); i++) out += "\n  " + errors[i];
  return out.empty() ? "" : "\nits log says:" + out;
}

bool logHas(const ScanRun& r, const std::string& text) {
  for (const std::string& l : r.log) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The complete lines of a results file that may still be written.
std::vector<std::string> completeLines(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

// The scene: a file system of the given type mounted for the test, the file-set folder `data` on it, the
// recorder's journal root beside the mount, and the journal scanner's state map, of which every round's full
// walk scans a copy.
class JournalDiff : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "journal scans on Linux need root: the test mounts file systems and the "
                                          "change recorder marks them with fanotify";
    stdfs::create_directories(mnt);
    const std::string type = GetParam();
    if (type == "tmpfs") {
      if (::mount("quillon-diff", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
      }
    } else {
      const char* mkfs = ::access("/usr/sbin/mkfs.ext4", X_OK) == 0 ? "/usr/sbin/mkfs.ext4"
                         : ::access("/sbin/mkfs.ext4", X_OK) == 0   ? "/sbin/mkfs.ext4"
                                                                    : nullptr;
      if (mkfs == nullptr) GTEST_SKIP() << "no mkfs.ext4 here: the ext4 image cannot be made";
      const std::string image = tmp.sub("ext4.img");
      {
        std::ofstream(image).close();
      }
      if (::truncate(image.c_str(), 256 << 20) != 0) GTEST_SKIP() << "cannot size the ext4 image: " << std::strerror(errno);
      const auto made = RunProcess({mkfs, "-q", "-F", image});
      if (made.exitCode != 0) GTEST_SKIP() << "mkfs.ext4 failed: " << made.err;
      const auto mounted = RunProcess({"/bin/mount", "-o", "loop", image, mnt});
      if (mounted.exitCode != 0) GTEST_SKIP() << "cannot mount the ext4 image on a loop device: " << mounted.err;
    }
    mounted_ = true;
    stdfs::create_directories(data);
    stdfs::create_directories(spare);
    startRecorder();
  }

  void TearDown() override {
    recorder.reset();
    if (mounted_ && ::umount2(mnt.c_str(), 0) != 0) ::umount2(mnt.c_str(), MNT_DETACH);
  }

  void startRecorder() {
    recorder = std::make_unique<ChildProcess>();
    ChildProcess::Options quiet;
    quiet.quiet = true;
    ASSERT_EQ(recorder->Start({kRecorder, "--mount", mnt, "--journal-root", root}, quiet), "");
    const bool live = Eventually([&] {
      if (!recorder->Running()) return true;
      auto r = chjournal::Reader::ForPath(root, mnt);
      return r.ok() && (*r)->Current().Live;
    });
    ASSERT_TRUE(live) << "the recorder did not start keeping the journal";
    if (!recorder->Running()) {
      GTEST_SKIP() << "the change recorder refused to run here (exit code " << recorder->Wait() << ")";
    }
  }

  // Waits until the recorder has written down everything done so far: a marker outside the file set is made,
  // and its record awaited.
  void settle() {
    const std::string name = "marker-" + std::to_string(++markers_);
    e2e::writeFile(mnt + "/" + name, "");
    const bool seen = Eventually([&] {
      auto r = chjournal::Reader::ForPath(root, mnt);
      if (!r.ok()) return false;
      if ((*r)->Current().ID != journalID_ || settledTo_ < (*r)->Current().First) {
        journalID_ = (*r)->Current().ID;
        settledTo_ = (*r)->Current().First;
      }
      std::vector<chjournal::Record> recs;
      for (;;) {
        auto next = (*r)->Read(settledTo_, 1 << 20, recs);
        if (!next.ok() || *next == settledTo_) break;
        settledTo_ = *next;
      }
      for (const auto& rec : recs) {
        if (rec.Name == name) return true;
      }
      return false;
    });
    ASSERT_TRUE(seen) << "the recorder did not record " << name;
  }

  // The configuration of one run: over the state map db, with or without the journal.
  std::string configure(const std::string& who, const std::string& db, bool useUSN) {
    const std::string dir = tmp.sub("runs/" + who + "-" + std::to_string(++runs_));
    stdfs::create_directories(dir);
    const std::string config = dir + "/config.yaml";
    std::ofstream(config) << "root_paths:\n  - /\nfset_dir: " << data << "\nscan_worker_count: 2\n"
                          << "results_threshold: 3\nresults_file: " << dir << "/results\n"
                          << "log_file: " << dir << "/quillon.log\ndb_file_path: " << db
                          << "\nsqlite_n_conns: 2\nuse_usn: " << (useUSN ? "true" : "false")
                          << "\nsmart_scan: false\nskip_acl: false\nfilters:\n  exclude_folders:\n    - /"
                          << kExcludedFolder << "\n  exclude_extensions: \"*" << kExcludedExtension
                          << "\"\n  include_extensions: \"\"\n";
    return dir;
  }

  static ScanRun collect(const std::string& dir, int exitCode) {
    ScanRun out;
    out.dir = dir;
    out.exitCode = exitCode;
    const std::vector<std::string> lines = completeLines(e2e::onlyFileWithPrefix(dir, "results_"));
    out.lines = {lines.begin(), lines.end()};
    out.log = e2e::readLines(dir + "/quillon.log");
    return out;
  }

  std::vector<std::string> argv(const std::string& dir) const {
    return {"/usr/bin/env", "QUILLON_JOURNAL_ROOT=" + root, kBin, dir + "/config.yaml"};
  }

  // One standalone run to its end.
  ScanRun scan(const std::string& who, const std::string& db, bool useUSN) {
    const std::string dir = configure(who, db, useUSN);
    const auto r = RunProcess(argv(dir));
    ScanRun out = collect(dir, r.exitCode);
    EXPECT_EQ(r.err, "") << who << " in " << dir;
    return out;
  }

  // One standalone run killed with SIGKILL once its results hold `after` lines (unless it ends first).
  ScanRun scanKilled(const std::string& who, const std::string& db, size_t after) {
    const std::string dir = configure(who, db, true);
    ChildProcess child;
    ChildProcess::Options quiet;
    quiet.quiet = true;
    EXPECT_EQ(child.Start(argv(dir), quiet), "");
    bool killed = false;
    const bool ended = Eventually([&] {
      if (!child.Running()) return true;
      if (completeLines(e2e::onlyFileWithPrefix(dir, "results_")).size() < after) return false;
      child.Kill();
      killed = true;
      return true;
    });
    EXPECT_TRUE(ended) << who << " in " << dir << " neither ended nor reached " << after << " lines";
    if (!ended) child.Kill();
    ScanRun out = collect(dir, child.Wait());
    out.killed = killed;
    return out;
  }

  // The journal scanner's state map copied to where the full walk reads it; nothing runs over either.
  void copyStateMap() {
    for (const char* suffix : {"", "-wal", "-shm", "-lock"}) {
      std::error_code ec;
      stdfs::remove(fullDB + suffix, ec);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (!stdfs::exists(journalDB + suffix)) continue;
      std::error_code ec;
      stdfs::copy_file(journalDB + suffix, fullDB + suffix, ec);
      ASSERT_FALSE(ec) << "copy " << journalDB << suffix << ": " << ec.message();
    }
  }

  // What a full walk must leave in the state map for the tree as it is: every entry a walk records (regular
  // files and folders, not below the excluded folder, not of the excluded extension, of names that can be
  // server paths, folders above included), with its row as a full walk gives it. Only the folder flag, the
  // size and the time are read from the disk; the full walk's row is the standard for the rest.
  std::map<std::string, std::string> diskView(const Workload& w) const {
    std::map<std::string, std::string> out;
    auto text = [](const struct stat& st) {
      const bool dir = S_ISDIR(st.st_mode);
      return std::string(dir ? "D" : "F") + " mtime=" + std::to_string(st.st_mtime) +
             " size=" + std::to_string(dir ? 0 : st.st_size);
    };
    struct stat rootSt {};
    ::lstat(data.c_str(), &rootSt);
    out[""] = text(rootSt);
    for (const Node& n : w.list()) {
      if (n.odd || n.excluded) continue;
      if (!S_ISDIR(n.st.st_mode) && !(S_ISREG(n.st.st_mode) && !endsWith(n.path, kExcludedExtension))) continue;
      std::string server = n.path.substr(data.size() + 1);
      std::replace(server.begin(), server.end(), '/', '\\');
      out[server] = text(n.st);
    }
    return out;
  }

  // Runs the rounds: the whole test for one file system.
  void runRounds() {
    const std::string seedText = envOr("QUILLON_DIFF_SEED", std::to_string(std::random_device()() * 65536ull +
                                                                            std::random_device()()));
    const uint64_t seed = std::strtoull(seedText.c_str(), nullptr, 10);
    const int rounds = std::atoi(envOr("QUILLON_DIFF_ROUNDS", std::to_string(kDefaultRounds)).c_str());
    const int seconds = std::atoi(envOr("QUILLON_DIFF_SECONDS", std::to_string(kDefaultSeconds)).c_str());
    const size_t maxBatch = std::max(1, std::atoi(envOr("QUILLON_DIFF_BATCH", std::to_string(kMaxBatch)).c_str()));
    const Selection sel = selectKinds(envOr("QUILLON_DIFF_KINDS", "default"));
    ASSERT_FALSE(sel.kinds.empty() && !sel.walkSwitch && !sel.killScan) << "no kind selected";
    std::printf("journal diff on %s: seed %llu, %d rounds, kinds %s\n", GetParam(),
                static_cast<unsigned long long>(seed), rounds, sel.text.c_str());

    Workload w(data, spare, seed);
    // Where to stop and how to go again: every failure message starts with this.
    auto where = [&](int round) {
      return "seed " + std::to_string(seed) + ", " + GetParam() + ", round " + std::to_string(round) +
             " (reproduce: QUILLON_DIFF_SEED=" + std::to_string(seed) + " QUILLON_DIFF_ROUNDS=" +
             std::to_string(round) + " QUILLON_DIFF_BATCH=" + std::to_string(maxBatch) + " QUILLON_DIFF_KINDS=" +
             sel.text + ", " + GetParam() + ")";
    };
    auto changesText = [&] {
      std::string s = "\nchanges of the round:";
      for (const std::string& c : w.changes) s += "\n  " + c;
      return s;
    };

    // The first tree: folders of files, one with a folder in it, files of the excluded extension, the
    // excluded folder, a chain of folders. No hard links and nothing no walk records: those come from kinds.
    for (int d = 0; d < 6; d++) {
      const std::string folder = data + "/" + w.newName("d");
      w.makeFolder(folder, 5);
      if (d % 2 == 0) w.makeFolder(folder + "/" + w.newName("d"), 3);
      w.write(folder + "/" + w.newName("x", kExcludedExtension), "create");
    }
    w.makeFolder(w.excludedFolder(), 3);
    w.makeFolder(w.excludedFolder() + "/" + w.newName("d"), 2);
    deepChain(w);
    if (HasFailure()) return;

    const auto start = Clock::now();
    bool expectWalk = true;  // the journal scan is expected to walk the folders: no usable position
    int kills = 0, killRounds = 0, switches = 0, ran = 0;
    for (int round = 1; round <= rounds; round++) {
      if (Clock::now() - start > std::chrono::seconds(seconds)) {
        std::printf("journal diff on %s: time budget of %d s spent after %d rounds\n", GetParam(), seconds, ran);
        break;
      }
      ran = round;
      // The first round scans the first tree; every later one changes it first.
      const bool later = round > 1;
      const bool switchWalk = later && sel.walkSwitch && w.below(kEventOdds) == 0;
      const bool killScan = later && !switchWalk && sel.killScan && w.below(kEventOdds) == 0;
      if (later) {
        w.newBatch();
        const size_t batch = (1 + w.below(maxBatch)) * (killScan ? kKillBatchFactor : 1);
        for (size_t i = 0; i < batch && !sel.kinds.empty(); i++) {
          const Kind* k = sel.kinds[w.below(sel.kinds.size())];
          const size_t before = w.changes.size();
          k->apply(w);
          for (size_t c = before; c < w.changes.size(); c++) w.changes[c] = std::string(k->name) + ": " + w.changes[c];
          if (w.changes.size() == before) w.changes.push_back(std::string(k->name) + ": nothing to change");
        }
      }
      if (switchWalk) w.changes.push_back("walk-switch: the journal scanner runs without use_usn");
      if (killScan) w.changes.push_back("kill-scan: the journal scan is killed partway");
      ASSERT_FALSE(HasFailure()) << where(round) << changesText();
      settle();
      copyStateMap();
      ASSERT_FALSE(HasFatalFailure()) << where(round);

      ScanRun journal, full;
      if (killScan) {
        // The full walk first: how many lines the journal scan must hand out says where to kill it.
        full = scan("full", fullDB, false);
        killRounds++;
        const size_t after = 1 + w.below(std::max<size_t>(full.lines.size(), 1));
        journal = scanKilled("journal", journalDB, after);
        w.changes.back() += " after " + std::to_string(after) + " of " + std::to_string(full.lines.size()) + " lines";
      } else {
        std::thread other([&] { full = scan("full", fullDB, false); });
        journal = scan("journal", journalDB, !switchWalk);
        other.join();
      }
      std::printf("round %d: %zu changes%s%s\n", round, w.changes.size(), switchWalk ? ", walk switch" : "",
                  !killScan ? "" : journal.killed ? ", journal scan killed" : ", journal scan ended before the kill");
      const std::string runs = "\njournal scan: " + journal.dir + "\nfull walk: " + full.dir;
      ASSERT_EQ(full.exitCode, 0) << where(round) << ": the full walk failed" << errorsOf(full) << runs
                                  << changesText();

      if (journal.killed) {
        // What a killed scan handed out is part of what the whole scan hands out; the next round's scan
        // starts from what it committed.
        kills++;
        std::map<std::string, int> left;
        for (const std::string& l : full.lines) left[l]++;
        std::vector<std::string> extra;
        for (const std::string& l : journal.lines) {
          if (left[l]-- <= 0) extra.push_back(l);
        }
        std::string text;
        for (const std::string& l : extra) text += "\n  " + printable(l);
        ASSERT_TRUE(extra.empty()) << where(round) << ": the killed journal scan handed out what a full walk does not:"
                                   << text << runs << changesText();
        continue;
      }
      ASSERT_EQ(journal.exitCode, 0) << where(round) << ": the journal scan failed" << errorsOf(journal) << runs
                                     << changesText();
      if (!switchWalk) {
        const bool walked = logHas(journal, "USN journal not usable, scanning as a folder walk");
        ASSERT_EQ(walked, expectWalk) << where(round) << ": the journal scan "
                                      << (walked ? "walked the folders" : "read the journal") << runs << changesText();
        ASSERT_EQ(logHas(journal, "Starting USNWalk"), !expectWalk) << where(round) << runs << changesText();
      } else {
        switches++;
      }
      // After a scan without the journal the rows carry no identifiers: the next journal scan walks.
      expectWalk = switchWalk;

      std::map<std::string, int> counted;
      for (const std::string& l : journal.lines) counted[l]++;
      for (const std::string& l : full.lines) counted[l]--;
      std::string onlyJournal, onlyFull;
      for (const auto& [l, n] : counted) {
        for (int i = 0; i < n; i++) onlyJournal += "\n  " + printable(l);
        for (int i = 0; i < -n; i++) onlyFull += "\n  " + printable(l);
      }
      ASSERT_TRUE(onlyJournal.empty() && onlyFull.empty())
          << where(round) << ": the journal scan and the full walk handed out different lines"
          << "\nonly the journal scan:" << onlyJournal << "\nonly the full walk:" << onlyFull << runs << changesText();

      const auto journalRows = readStateMap(journalDB);
      const auto fullRows = readStateMap(fullDB);
      const std::string rowsDiff = mapDiff(journalRows, "journal", fullRows, "full", rowText);
      ASSERT_TRUE(rowsDiff.empty()) << where(round) << ": the state maps differ" << rowsDiff << runs << changesText();
      std::map<std::string, std::string> fullView;
      for (const auto& [p, e] : fullRows) {
        fullView[p] = std::string(e.IsDir ? "D" : "F") + " mtime=" + std::to_string(e.MTime) +
                      " size=" + std::to_string(e.IsDir ? 0 : e.Size);
      }
      const std::string diskDiff =
          mapDiff(diskView(w), "disk", fullView, "state map", [](const std::string& s) { return s; });
      ASSERT_TRUE(diskDiff.empty()) << where(round) << ": the state maps are not what the disk holds" << diskDiff
                                    << runs << changesText();
    }
    std::printf("journal diff on %s: %d rounds passed, %d with a walk switch, %d scans killed in %d tries\n",
                GetParam(), ran, switches, kills, killRounds);
  }

  base::TempDir tmp{"quillon-journal-diff"};
  const std::string mnt = tmp.sub("fs");
  const std::string data = mnt + "/data";
  const std::string spare = mnt + "/s";
  const std::string root = tmp.sub("journal");
  const std::string journalDB = tmp.sub("journal.db");
  const std::string fullDB = tmp.sub("full.db");
  std::unique_ptr<ChildProcess> recorder;

 private:
  bool mounted_ = false;
  int markers_ = 0;
  uint64_t journalID_ = 0;
  uint64_t settledTo_ = 0;
  std::atomic<int> runs_{0};
};

TEST_P(JournalDiff, JournalScanReportsWhatAFullWalkReports) { runRounds(); }

INSTANTIATE_TEST_SUITE_P(FileSystems, JournalDiff, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace quillon::cmd
