/* A preloaded library for the fault tests: counts the calls that change the
 * file system below the folders named in KORVEL_FS_ROOTS (":"-separated
 * absolute prefixes) and the commits of the SQLite databases below
 * KORVEL_DB_ROOTS, and can end the process with SIGKILL just before the N-th
 * of either, as a crash at that moment would.
 *
 *   KORVEL_FS_COUNTER  a file of at least 16 bytes; its first 8 hold the
 *                      count of file operations, the next 8 the count of
 *                      commits (shared through mmap, so they survive the kill)
 *   KORVEL_FS_KILL_AT  N: the N-th counted call kills the process instead of
 *                      running
 *   KORVEL_DB_KILL_AT  N: the N-th commit kills the process before anything
 *                      of it is written
 *   KORVEL_FS_LOG      optional: each counted call appends "N call path",
 *                      each commit "N commit path"
 *
 * Counted: rename*, unlink*, remove, rmdir, mkdir*, link, symlink, and open,
 * creat and fopen for writing; every commit (a write transaction, explicit
 * or not) of a connection opened with sqlite3_open_v2. Nothing happens while
 * KORVEL_FS_ROOTS is unset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static uint64_t* counter;  /* [0] file operations, [1] commits */
static uint64_t kill_at;
static uint64_t commit_kill_at;
static char db_roots[4096];
static int log_fd = -1;
static char roots[4096];
static int ready;

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

/* Opens with the raw system call, so that setting up never counts itself. */
static int raw_open(const char* path, int flags) { return (int)syscall(SYS_openat, AT_FDCWD, path, flags, 0600); }

__attribute__((constructor)) static void set_up(void) {
  const char* list = getenv("KORVEL_FS_ROOTS");
  const char* counter_file = getenv("KORVEL_FS_COUNTER");
  if (!list || !counter_file || strlen(list) >= sizeof roots) return;
  int fd = raw_open(counter_file, O_RDWR);
  if (fd < 0) return;
  void* shared = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (shared == MAP_FAILED) return;
  counter = shared;
  strcpy(roots, list);
  const char* kill_text = getenv("KORVEL_FS_KILL_AT");
  kill_at = kill_text ? strtoull(kill_text, NULL, 10) : 0;
  const char* commit_kill_text = getenv("KORVEL_DB_KILL_AT");
  commit_kill_at = commit_kill_text ? strtoull(commit_kill_text, NULL, 10) : 0;
  const char* db_list = getenv("KORVEL_DB_ROOTS");
  if (db_list && strlen(db_list) < sizeof db_roots) strcpy(db_roots, db_list);
  const char* log_file = getenv("KORVEL_FS_LOG");
  if (log_file) log_fd = raw_open(log_file, O_WRONLY | O_CREAT | O_APPEND);
  ready = 1;
}

/* The absolute form of `path` relative to `dirfd`, into `out`. */
static const char* absolute(int dirfd, const char* path, char* out, size_t size) {
  if (!path) return "";
  if (path[0] == '/') return path;
  char link[64];
  if (dirfd == AT_FDCWD)
    snprintf(link, sizeof link, "/proc/self/cwd");
  else
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return path;
  out[n] = '\0';
  snprintf(out + n, size - (size_t)n, "/%s", path);
  return out;
}

static int below(const char* list, const char* path) {
  const char* start = list;
  while (*start) {
    const char* end = strchr(start, ':');
    size_t len = end ? (size_t)(end - start) : strlen(start);
    if (len > 0 && strncmp(path, start, len) == 0 && (path[len] == '/' || path[len] == '\0')) return 1;
    if (!end) break;
    start = end + 1;
  }
  return 0;
}

static int below_roots(const char* path) { return below(roots, path); }

/* Counts one call on `path`; kills the process when it is the chosen one. */
static void count(const char* call, int dirfd, const char* path) {
  if (!ready) return;
  char buffer[4096];
  const char* full = absolute(dirfd, path, buffer, sizeof buffer);
  if (!below_roots(full)) return;
  uint64_t n = __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
  if (log_fd >= 0) {
    char line[4200];
    int len = snprintf(line, sizeof line, "%llu %s %s%s\n", (unsigned long long)n, call, full,
                       kill_at == n ? " (killed)" : "");
    if (len > 0) (void)!write(log_fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  }
  if (kill_at != 0 && n == kill_at) kill(getpid(), SIGKILL);
}

/* A rename counts once when either of its two paths is below a root. */
static void count_pair(const char* call, int from_dir, const char* from, int to_dir, const char* to) {
  if (!ready) return;
  char buffer[4096];
  if (below_roots(absolute(from_dir, from, buffer, sizeof buffer)))
    count(call, from_dir, from);
  else
    count(call, to_dir, to);
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

#define NEXT(type, name, ...) ((type(*)(__VA_ARGS__))next_symbol(#name))

int rename(const char* from, const char* to) {
  count_pair("rename", AT_FDCWD, from, AT_FDCWD, to);
  return NEXT(int, rename, const char*, const char*)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  count_pair("rename", from_dir, from, to_dir, to);
  return NEXT(int, renameat, int, const char*, int, const char*)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  count_pair("rename", from_dir, from, to_dir, to);
  return NEXT(int, renameat2, int, const char*, int, const char*, unsigned int)(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  count("unlink", AT_FDCWD, path);
  return NEXT(int, unlink, const char*)(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  count("unlink", dirfd, path);
  return NEXT(int, unlinkat, int, const char*, int)(dirfd, path, flags);
}

int remove(const char* path) {
  count("remove", AT_FDCWD, path);
  return NEXT(int, remove, const char*)(path);
}

int rmdir(const char* path) {
  count("rmdir", AT_FDCWD, path);
  return NEXT(int, rmdir, const char*)(path);
}

int mkdir(const char* path, mode_t mode) {
  count("mkdir", AT_FDCWD, path);
  return NEXT(int, mkdir, const char*, mode_t)(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  count("mkdir", dirfd, path);
  return NEXT(int, mkdirat, int, const char*, mode_t)(dirfd, path, mode);
}

int link(const char* from, const char* to) {
  count("link", AT_FDCWD, to);
  return NEXT(int, link, const char*, const char*)(from, to);
}

int symlink(const char* target, const char* path) {
  count("symlink", AT_FDCWD, path);
  return NEXT(int, symlink, const char*, const char*)(target, path);
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (writes(flags)) count("open", AT_FDCWD, path);
  return NEXT(int, open, const char*, int, ...)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (writes(flags)) count("open", AT_FDCWD, path);
  return NEXT(int, open64, const char*, int, ...)(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (writes(flags)) count("open", dirfd, path);
  return NEXT(int, openat, int, const char*, int, ...)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (writes(flags)) count("open", dirfd, path);
  return NEXT(int, openat64, int, const char*, int, ...)(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  count("open", AT_FDCWD, path);
  return NEXT(int, creat, const char*, mode_t)(path, mode);
}

static int fopen_writes(const char* mode) { return mode && (mode[0] != 'r' || strchr(mode, '+') != NULL); }

FILE* fopen(const char* path, const char* mode) {
  if (fopen_writes(mode)) count("open", AT_FDCWD, path);
  return NEXT(FILE*, fopen, const char*, const char*)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (fopen_writes(mode)) count("open", AT_FDCWD, path);
  return NEXT(FILE*, fopen64, const char*, const char*)(path, mode);
}

/* ---- Database commits. The library's own declarations are not needed: the
 * two functions are looked up where the program's SQLite defines them. */

typedef struct sqlite3 sqlite3;

/* The files of the connections that are counted, by the index handed to
 * the hook (a fixed table, so nothing is allocated behind the program). */
static char db_files[16][512];
static int db_file_count;

static int on_commit(void* arg) {
  uint64_t n = __atomic_add_fetch(&counter[1], 1, __ATOMIC_SEQ_CST);
  if (log_fd >= 0) {
    char line[700];
    int len = snprintf(line, sizeof line, "%llu commit %s%s\n", (unsigned long long)n, db_files[(intptr_t)arg],
                       commit_kill_at == n ? " (killed)" : "");
    if (len > 0) (void)!write(log_fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
  }
  if (commit_kill_at != 0 && n == commit_kill_at) kill(getpid(), SIGKILL);
  return 0;
}

int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs) {
  int rc = NEXT(int, sqlite3_open_v2, const char*, sqlite3**, int, const char*)(file, db, flags, vfs);
  if (!ready || rc != 0 || !db || !*db || !file || !below(db_roots, file)) return rc;
  int index = __atomic_fetch_add(&db_file_count, 1, __ATOMIC_SEQ_CST);
  if (index >= (int)(sizeof db_files / sizeof db_files[0])) return rc;
  snprintf(db_files[index], sizeof db_files[index], "%s", file);
  void* (*hook)(sqlite3*, int (*)(void*), void*) =
      (void* (*)(sqlite3*, int (*)(void*), void*))next_symbol("sqlite3_commit_hook");
  if (hook) hook(*db, on_commit, (void*)(intptr_t)index);
  return rc;
}
