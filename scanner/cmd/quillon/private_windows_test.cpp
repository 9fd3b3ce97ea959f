/*
 * Reads and changes Windows access lists, so the tests can tell whether a file lets in someone
 * besides its owner. openToOthers walks a path's DACL and returns the SIDs that are let in beyond
 * the expected ones, as text for a failure message; openToEveryone writes a DACL that must make it
 * do so. Both take the user's SID from the process token, and the test at the end runs one against
 * the other.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tempdir.h"
#include "base/wide_windows.h"
#include "scanner/cmd/quillon/private_testutil.h"

namespace quillon::cmd::privatetest {
namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out;
  if (!base::NarrowExact(text, out)) out = "?";
  LocalFree(text);
  return out;
}

// The process's user, written as SDDL writes it.
std::string processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  std::vector<BYTE> buf(512);
  DWORD size = 0;
  std::string out = "?";
  if (GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    // The SID that TOKEN_USER points to lies in buf itself, so it is turned into text while buf is
    // alive.
    out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }
  CloseHandle(token);
  return out;
}

}  // namespace

std::string openToOthers(const std::string& path, bool folder) {
  const DWORD attrs = GetFileAttributesW(base::Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return "cannot examine it: error " + std::to_string(GetLastError());
  if (folder != ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)) return folder ? "not a folder" : "not a file";
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(base::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "cannot read its DACL: error " + std::to_string(rc);
  std::string others;
  // A null DACL grants everyone full access, whereas one with no entries grants nobody any and
  // yields an empty result.
  if (dacl == nullptr) others = "no DACL (everyone)";
  const std::string user = processUser();
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allow entries let anyone in, and an inherit-only entry applies to a folder's children,
    // not to the folder itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const std::string sid = sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (sid != user && sid != "S-1-5-18" && sid != "S-1-5-32-544") others += (others.empty() ? "" : ", ") + sid;
  }
  // dacl and its entries point into sd, so it is freed only after the loop.
  LocalFree(sd);
  return others.empty() ? "" : "let in: " + others;
}

void openToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // P keeps inherited entries out; the user gets full access (FA) and Everyone (WD) read access
  // (FR).
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          (L"D:P(A;;FA;;;" + base::Widen(processUser()) + L")(A;;FR;;;WD)").c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return;
  }
  SetFileSecurityW(base::Widen(path).c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
}

permissiveDefaults::permissiveDefaults() = default;
permissiveDefaults::~permissiveDefaults() = default;

namespace {

// The check above must see a file that everyone may read, or the tests of private_test.cpp would prove nothing.
TEST(PrivateFiles, TheCheckSeesAFileEveryoneMayRead) {
  base::TempDir tmp;
  const std::string path = tmp.sub("open.txt");
  HANDLE h =
      CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  openToEveryone(path);
  // S-1-1-0 is the SID of Everyone, which the SDDL above writes as WD.
  EXPECT_NE(openToOthers(path, false).find("S-1-1-0"), std::string::npos) << openToOthers(path, false);
}

}  // namespace
}  // namespace quillon::cmd::privatetest
