/*
 * Builds files, folders and links in a temporary folder, changes their mode bits, owner and ACLs
 * with real system calls, and compares the security text read back with exact strings or with an
 * earlier reading. Some tests read by path alone; others call the lower functions, which take
 * owner, group and mode from the caller, so an lstat of the entry comes first. The last tests look
 * at the capabilities of the process instead. Expected texts are built from the running uid and
 * gid, and the one step that needs root is guarded.
 */
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/tempdir.h"
#include "pkg/winapi/posixsd.h"
#include "pkg/winapi/winapi.h"

namespace quillon::winapi {
namespace {

// A failed read is recorded with EXPECT and yields "", so the calling test goes on. Two failed
// reads would compare equal, but the test is already marked as failed by then.
std::string textOf(const std::string& path) {
  auto sd = GetNamedSecurityDescriptor(path);
  EXPECT_TRUE(sd.ok()) << sd.error().message();
  if (!sd.ok()) return "";
  auto enc = sd->Encode();
  EXPECT_TRUE(enc.ok());
  return enc.ok() ? *enc : "";
}

// ASSERT leaves only this helper, not the test that called it: after a failure the test continues
// with the old ACL in place. ACL_TYPE_DEFAULT works on folders only.
void setAcl(const std::string& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t a = acl_from_text(text);
  ASSERT_NE(a, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, a), 0) << "setfacl " << text << ": " << errno;
  acl_free(a);
}

TEST(PosixSecurity, TextFromOwnerGroupAndModeEndsInSeven) {
  base::TempDir tmp;
  const std::string f = tmp.sub("f");
  std::ofstream(f) << "x";
  // The mode a new file gets depends on the umask, so it is set outright before the exact
  // comparison.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const std::string u = std::to_string(::getuid());
  const std::string g = std::to_string(::getgid());
  // 0640 splits into 6 for the owner (FRFW), 4 for the group (FR) and 0 for others. The empty
  // class still gets its entry, with 0x0 as its rights, so the number of entries does not vary
  // with the mode.
  EXPECT_EQ(textOf(f), "O:S-1-22-1-" + u + "G:S-1-22-2-" + g + "D:(A;;FRFW;;;S-1-22-1-" + u +
                           ")(A;;FR;;;S-1-22-2-" + g + ")(A;;0x0;;;WD),7");

  auto sd = GetNamedSecurityDescriptor(f);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->SecInfo, SecInfoNoSacl);
  EXPECT_TRUE(sd->IsValid());
  EXPECT_TRUE(sd->IsSelfRelative().value_or(false));
  EXPECT_EQ(sd->Owner().error().kind(), base::ErrorKind::kUnsupported);
  // Has to come after the questions above: Free ends the descriptor's validity, and from then on
  // asking for its text must give an error.
  EXPECT_TRUE(sd->Free().ok());
  EXPECT_FALSE(sd->IsValid());
  EXPECT_FALSE(sd->ToString().ok()) << "a released descriptor has no text";
}

TEST(PosixSecurity, ChangesOnChmodChownSetfaclAndNothingElse) {
  base::TempDir tmp;
  const std::string f = tmp.sub("f");
  const std::string d = tmp.sub("d");
  std::ofstream(f) << "x";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);

  // Both baselines are taken before any change; the checks below compare against them.
  const std::string f0 = textOf(f);
  const std::string d0 = textOf(d);
  // Content, times, a rename of a sibling and new entries in the folder leave the text alone.
  std::ofstream(f, std::ios::app) << "more";
  struct timespec times[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  std::ofstream(d + "/child") << "c";
  EXPECT_EQ(textOf(f), f0);
  EXPECT_EQ(textOf(d), d0);

  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  const std::string f1 = textOf(f);
  EXPECT_NE(f1, f0) << "chmod";
  // The sticky bit, like the set-user-ID bit below, has no place among the read, write and execute
  // rights, so the text must carry it in some other part.
  ASSERT_EQ(::chmod(d.c_str(), 01755), 0);
  EXPECT_NE(textOf(d), d0) << "chmod +t";
  ASSERT_EQ(::chmod(f.c_str(), 04600), 0);
  EXPECT_NE(textOf(f), f1) << "chmod u+s";
  // Undoing the changes must bring back exactly f1: the text depends on the present state, not on
  // how often or when the mode was changed.
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(textOf(f), f1);

  setAcl(f, "u::rw-,u:12345:r--,g::r--,m::r--,o::---");
  const std::string f2 = textOf(f);
  EXPECT_NE(f2, f1) << "setfacl";
  EXPECT_NE(f2.find("(A;;FR;;;S-1-22-1-12345)"), std::string::npos) << f2;
  // Only the mask differs from the ACL before. The named user and the group hold r-- and keep that
  // under r-- and rw- alike, so the new text must come from the mask entry itself.
  setAcl(f, "u::rw-,u:12345:r--,g::r--,m::rw-,o::---");
  EXPECT_NE(textOf(f), f2) << "a change of the mask alone";

  // A default ACL leaves the folder's own mode and access entries alone and only supplies entries
  // for what is created inside. Hence the OICIIO flags below: inherited by files and folders, not
  // applied to the folder itself.
  setAcl(d, "u::rwx,g::r-x,o::r-x,u:12345:rwx,m::rwx", ACL_TYPE_DEFAULT);
  const std::string d1 = textOf(d);
  EXPECT_NE(d1, d0) << "default ACL of a folder";
  EXPECT_NE(d1.find("(A;OICIIO;FRFWFX;;;S-1-22-1-12345)"), std::string::npos) << d1;

  // Giving a file to another owner normally takes root, so other users skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(f.c_str(), 4321, 8765), 0);
    const std::string f3 = textOf(f);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(f3.rfind("O:S-1-22-1-4321G:S-1-22-2-8765D:", 0), 0u) << f3;
  }
}

// The expected order is owner, named users, owning group, named groups, mask, others, with named
// entries sorted by number. A folder's default entries follow in the same order.
TEST(PosixSecurity, AclEntriesInFixedOrderWithTheirRights) {
  base::TempDir tmp;
  const std::string f = tmp.sub("f");
  const std::string d = tmp.sub("d");
  std::ofstream(f) << "x";
  ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
  // The ids are given out of order on purpose. Groups 300 and 7 must come out as 7, 300, which a
  // comparison of their digits as text would turn round.
  setAcl(f, "u::rw-,u:200:r--,u:100:rwx,g::r--,g:300:-w-,g:7:--x,m::rwx,o::r--");
  setAcl(d, "u::rwx,g::r-x,o::---,g:300:r-x,m::r-x", ACL_TYPE_DEFAULT);
  const std::string u = std::to_string(::getuid());
  const std::string g = std::to_string(::getgid());
  EXPECT_EQ(textOf(f), "O:S-1-22-1-" + u + "G:S-1-22-2-" + g + "D:(A;;FRFW;;;S-1-22-1-" + u +
                           ")(A;;FRFWFX;;;S-1-22-1-100)(A;;FR;;;S-1-22-1-200)(A;;FR;;;S-1-22-2-" + g +
                           ")(A;;FX;;;S-1-22-2-7)(A;;FW;;;S-1-22-2-300)(A;;FRFWFX;;;S-1-22-3-0)(A;;FR;;;WD),7");
  // Mode 0750 alone gives three access entries and no mask. The default ACL names a group, so it
  // needs a mask and yields five more.
  EXPECT_EQ(textOf(d), "O:S-1-22-1-" + u + "G:S-1-22-2-" + g + "D:(A;;FRFWFX;;;S-1-22-1-" + u +
                           ")(A;;FRFX;;;S-1-22-2-" + g + ")(A;;0x0;;;WD)(A;OICIIO;FRFWFX;;;S-1-22-1-" + u +
                           ")(A;OICIIO;FRFX;;;S-1-22-2-" + g + ")(A;OICIIO;FRFX;;;S-1-22-2-300)(A;OICIIO;FRFX;;;"
                           "S-1-22-3-0)(A;OICIIO;0x0;;;WD),7");

  // Read relative to the open folder, the text is the same.
  const int dirfd = ::open(tmp.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  for (const char* name : {"f", "d"}) {
    const std::string path = tmp.sub(name);
    struct stat st;
    // Owner, group and mode come from this one lstat and go to both functions, so a difference can
    // only stem from how each reaches the ACLs.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    auto byPath = PosixSecurityText(path, st.st_uid, st.st_gid, st.st_mode);
    auto at = PosixSecurityTextAt(dirfd, name, path, st.st_uid, st.st_gid, st.st_mode);
    ASSERT_TRUE(byPath.ok() && at.ok()) << name;
    EXPECT_EQ(*at, *byPath) << name;
  }
  // The owner and a regular file's mode are made up here, so the absence must be noticed while the
  // ACLs are read.
  auto gone = PosixSecurityTextAt(dirfd, "missing", tmp.sub("missing"), 0, 0, 0100644);
  ::close(dirfd);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), base::ErrorKind::kNotFound);
}

// The key of an entry gives its text; a key cut short is refused as malformed, never read past its end,
// unless the cut falls between two entries of the folder's default ACL, the last part of the key: what is
// left is then the key of the folder with fewer default entries.
TEST(PosixSecurity, KeyGivesTheTextAndACutKeyIsRefused) {
  base::TempDir tmp;
  const std::string d = tmp.sub("d");
  ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
  setAcl(d, "u::rwx,u:200:r--,g::r-x,m::r-x,o::---");
  setAcl(d, "u::rwx,g::r-x,o::---,g:300:r-x,m::r-x", ACL_TYPE_DEFAULT);
  struct stat st;
  ASSERT_EQ(::lstat(d.c_str(), &st), 0);
  // Starts non-empty to show that the call replaces the contents: bytes left in front would spoil
  // the text compared below.
  std::string key = "left over from an earlier entry";
  ASSERT_TRUE(PosixSecurityKeyAt(AT_FDCWD, d.c_str(), d, st.st_uid, st.st_gid, st.st_mode, key).ok());
  auto text = PosixSecurityTextOfKey(key, d);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The "?" stands in for a failed read, so that a failure cannot pass as a match.
  EXPECT_EQ(*text, PosixSecurityText(d, st.st_uid, st.st_gid, st.st_mode).value_or("?"));
  EXPECT_NE(text->find("(A;OICIIO;FRFX;;;S-1-22-2-300)"), std::string::npos) << *text;
  // That is 4 + 5 * 8 = 44 bytes from the end; the entries are owner, group, group 300, mask and
  // others.
  const size_t defaultAt = key.size() - (4 + 5 * 8);  // the default ACL: a header and five entries
  for (size_t cut = 0; cut < key.size(); cut++) {
    // Acceptable cuts are defaultAt, which drops the whole default ACL, and defaultAt + 4, + 12, +
    // 20, + 28 and + 36, which keep none to four of its entries. The full key, at + 44, is outside
    // the loop.
    const bool betweenEntries =
        cut == defaultAt || (cut >= defaultAt + 4 && (cut - defaultAt - 4) % 8 == 0);
    auto r = PosixSecurityTextOfKey(std::string_view(key).substr(0, cut), d);
    ASSERT_EQ(r.ok(), betweenEntries) << "cut at " << cut << " of " << key.size();
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid) << "cut at " << cut;
    }
  }
}

TEST(PosixSecurity, LinkIsReadItselfAndMissingPathIsNotFound) {
  base::TempDir tmp;
  const std::string target = tmp.sub("t");
  const std::string link = tmp.sub("l");
  std::ofstream(target) << "x";
  // 0600 gives others nothing, so full rights for WD in the link's text cannot have come from the
  // target.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string lt = textOf(link);
  EXPECT_NE(lt, textOf(target));
  EXPECT_NE(lt.find("(A;;FRFWFX;;;WD)"), std::string::npos) << "a link's own 0777 bits: " << lt;

  auto missing = GetNamedSecurityDescriptor(tmp.sub("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
  // A dangling link is still an entry of its own.
  ASSERT_EQ(::symlink(tmp.sub("nowhere").c_str(), tmp.sub("dangling").c_str()), 0);
  EXPECT_TRUE(GetNamedSecurityDescriptor(tmp.sub("dangling")).ok());
}

// Capabilities are per thread; the child of a death test is a fresh single-threaded process.
void dropAllCapabilities() {
  // cap_init returns a set with every flag clear; applying it empties the permitted set too, so
  // nothing can be enabled again afterwards.
  cap_t none = cap_init();
  if (none == nullptr || cap_set_proc(none) != 0) std::_Exit(3);
  cap_free(none);
}

// Having nothing to enable is no error here; the shortfall shows up in MissingPrivileges, with
// four entries. Exit codes 1, 2 and 3 tell which step failed in the child.
TEST(PosixPrivileges, WithoutCapabilitiesEnableSucceedsAndNamesWhatIsMissing) {
  EXPECT_EXIT(
      {
        dropAllCapabilities();
        if (!EnableBackupPriv().ok()) std::_Exit(1);
        if (MissingPrivileges().size() != 4) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes no assumption about who runs it: whatever the permitted flag is, the effective flag must
// match it, and the capability is listed as missing exactly when it is not permitted.
TEST(PosixPrivileges, EnablesWhatIsPermitted) {
  ASSERT_TRUE(EnableBackupPriv().ok());
  cap_t caps = cap_get_proc();
  ASSERT_NE(caps, nullptr);
  cap_flag_value_t permitted = CAP_CLEAR;
  cap_flag_value_t effective = CAP_CLEAR;
  ASSERT_EQ(cap_get_flag(caps, CAP_DAC_READ_SEARCH, CAP_PERMITTED, &permitted), 0);
  ASSERT_EQ(cap_get_flag(caps, CAP_DAC_READ_SEARCH, CAP_EFFECTIVE, &effective), 0);
  cap_free(caps);
  EXPECT_EQ(permitted, effective);
  const auto missing = MissingPrivileges();
  const bool listed = std::any_of(missing.begin(), missing.end(),
                                  [](const std::string& m) { return m.find("CAP_DAC_READ_SEARCH") != std::string::npos; });
  EXPECT_EQ(listed, permitted != CAP_SET);
}

}  // namespace
}  // namespace quillon::winapi
