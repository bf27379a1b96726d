// Linked into every program and test of a ThreadSanitizer build.
//
// Qt is not built with ThreadSanitizer, and its own threads (the global
// thread pool that painting uses, the file dialog's file info gatherer) hand
// work to and from the UI thread through futex-based locks that the sanitizer
// cannot see, so it would report those hand-overs as races. This file starts
// every thread that Qt's own code creates with the sanitizer ignoring it.
// None of our code runs on such a thread: our threads are std::threads, and
// they, the UI thread and Qt's calls on them stay fully checked.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct QtThreadStart {
  void* (*routine)(void*);
  void* arg;
};

bool CalledFromQt(const void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libQt6") != nullptr;
}

void* RunIgnored(void* p) {
  const QtThreadStart start = *static_cast<QtThreadStart*>(p);
  delete static_cast<QtThreadStart*>(p);
  __tsan_ignore_thread_begin();
  // A thread must not end while ignored; thread-local destructors run before
  // the sanitizer's end-of-thread check.
  thread_local struct EndIgnoreAtExit {
    ~EndIgnoreAtExit() { __tsan_ignore_thread_end(); }
  } endIgnore;
  (void)endIgnore;
  return start.routine(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  static const CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) std::abort();
  if (!CalledFromQt(__builtin_return_address(0))) return next(thread, attr, routine, arg);
  auto* start = new (std::nothrow) QtThreadStart{routine, arg};
  if (!start) return EAGAIN;
  const int result = next(thread, attr, RunIgnored, start);
  if (result != 0) delete start;
  return result;
}

// GLib, which runs Qt's event loop on X11, wakes its loop through an eventfd
// that one of Qt's threads may create; the sanitizer then reports the UI
// thread's wake-up as a race on that descriptor. No code of ours calls GLib.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\n";
}

#endif
