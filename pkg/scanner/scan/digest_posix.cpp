#include <openssl/evp.h>

#include "pkg/scanner/scan/digest.h"

namespace quillon::scan {

namespace {

// Fetched once: an implicit fetch per digest costs more than hashing a short descriptor text.
const EVP_MD* sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct ctxOwner {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ctxOwner() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

base::Result<std::string> SHA1Digest(std::string_view data) {
  const EVP_MD* md = sha1();
  if (md == nullptr) return base::Error::Internal("SHA-1 is not available from libcrypto");
  // One context per thread, reused: workers hash once per entry.
  thread_local ctxOwner owner;
  if (owner.ctx == nullptr) return base::Error::Internal("cannot allocate a digest context");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestInit_ex(owner.ctx, md, nullptr) != 1 || EVP_DigestUpdate(owner.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(owner.ctx, out, &n) != 1 || n != sha1Size) {
    return base::Error::Internal("SHA-1 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace quillon::scan
