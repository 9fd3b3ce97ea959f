#include <windows.h>
#include <bcrypt.h>

#include "pkg/scanner/scan/digest.h"

namespace quillon::scan {

namespace {

// The algorithm provider is opened once for the process and never closed: it is shared by every thread.
BCRYPT_ALG_HANDLE sha1Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE(nullptr);
    return h;
  }();
  return alg;
}

struct hashOwner {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~hashOwner() {
    if (h != nullptr) BCryptDestroyHash(h);
  }
};

}  // namespace

base::Result<std::string> SHA1Digest(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = sha1Provider();
  if (alg == nullptr) return base::Error::Internal("SHA-1 provider is not available");
  hashOwner hash;
  if (BCryptCreateHash(alg, &hash.h, nullptr, 0, nullptr, 0, 0) < 0) {
    return base::Error::Internal("cannot create a SHA-1 hash");
  }
  // BCryptHashData takes a ULONG length: feed very large inputs in pieces.
  while (!data.empty()) {
    const ULONG n = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    if (BCryptHashData(hash.h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0) < 0) {
      return base::Error::Internal("SHA-1 digest failed");
    }
    data.remove_prefix(n);
  }
  std::string out(sha1Size, '\0');
  if (BCryptFinishHash(hash.h, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0) < 0) {
    return base::Error::Internal("SHA-1 digest failed");
  }
  return out;
}

}  // namespace quillon::scan
