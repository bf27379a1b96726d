// Preloaded into a program under test (LD_PRELOAD) to make its disk syncs
// slow: every fsync and fdatasync first sleeps JAQ_TEST_SYNC_DELAY_MS ms.
// Under AddressSanitizer set ASAN_OPTIONS=verify_asan_link_order=0 as well.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void Delay(void) {
  const char* text = getenv("JAQ_TEST_SYNC_DELAY_MS");
  const long ms = text ? strtol(text, NULL, 10) : 0;
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

// Looked up once before any thread runs, so no two threads race for them.
__attribute__((constructor)) static void FindRealSyncs(void) {
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
}

int fsync(int fd) {
  Delay();
  return real_fsync(fd);
}

int fdatasync(int fd) {
  Delay();
  return real_fdatasync(fd);
}
