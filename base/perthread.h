// One object per thread, for state a thread keeps for itself (caches of recent results) without a lock.
#pragma once

#include <pthread.h>

#include <new>

namespace quillon::base {

// Each thread that calls Get has its own T, made on its first call and destroyed when the thread ends.
// Held under a thread-specific key rather than in a thread_local: the MinGW runtime of the Windows build
// releases thread_local storage before it runs the destructors of what lives there, so a thread_local
// with a destructor corrupts memory when its thread ends; a key's destructor is given its own object.
// Get is thread-safe. Destroying a PerThread does not destroy the objects of threads still running, so an
// instance serves the whole process (a function-local static that is never destroyed).
template <class T>
class PerThread {
 public:
  PerThread() { ok_ = ::pthread_key_create(&key_, &destroy) == 0; }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  ~PerThread() {
    if (ok_) ::pthread_key_delete(key_);
  }

  // This thread's object; null only when the system has no key or memory left, and the caller then does
  // without.
  T* Get() {
    if (!ok_) return nullptr;
    if (void* p = ::pthread_getspecific(key_)) return static_cast<T*>(p);
    T* made = new (std::nothrow) T();
    if (made != nullptr && ::pthread_setspecific(key_, made) != 0) {
      delete made;
      made = nullptr;
    }
    return made;
  }

 private:
  static void destroy(void* p) { delete static_cast<T*>(p); }

  pthread_key_t key_{};
  bool ok_ = false;
};

}  // namespace quillon::base
