/* Preloaded by bench/run.sh for the comparison run of the first sync down:
 * a call that waits for a file or folder below KORVEL_NOFLUSH_UNDER (the sync
 * folder) to reach the disk returns at once, as if the disk had it; flushes
 * elsewhere (the databases) run as usual. The difference to the normal run
 * is the cost of the flushes that keep downloads safe across a power cut.
 * Only for measuring: nothing run with it is safe from one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Whether `fd` is a file or folder below the prefix. */
static int skipped(int fd) {
  const char* under = getenv("KORVEL_NOFLUSH_UNDER");
  if (under == NULL || *under == '\0') return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 0) return 0;
  target[length] = '\0';
  size_t prefix = strlen(under);
  return strncmp(target, under, prefix) == 0 && (target[prefix] == '/' || target[prefix] == '\0');
}

#define NEXT(type, name, ...) ((type(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name))

int fsync(int fd) {
  if (skipped(fd)) return 0;
  return NEXT(int, fsync, int)(fd);
}

int fdatasync(int fd) {
  if (skipped(fd)) return 0;
  return NEXT(int, fdatasync, int)(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  if (skipped(fd)) return 0;
  return NEXT(int, sync_file_range, int, off64_t, off64_t, unsigned int)(fd, offset, count, flags);
}

int syncfs(int fd) {
  if (skipped(fd)) return 0;
  return NEXT(int, syncfs, int)(fd);
}
