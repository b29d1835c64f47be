/* Preloaded beside fiu's POSIX wrappers into the decode workers of a harness:
 * once VESKO_FAIL_READS_AFTER reads have gone through, every later read()
 * fails with EIO for as long as the file VESKO_FAIL_READS_WHILE exists, as a
 * USB stick does that starts failing part-way through a file. Only processes
 * started as decode workers are touched; the harness itself reads as usual.
 * fiu's own interface is looked up at run time, so no header is needed. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int external_cb_t(const char* name, int* failnum, void** failinfo, unsigned int* flags);
typedef int (*fiu_init_t)(unsigned int flags);
typedef int (*fiu_enable_external_t)(const char* name, int failnum, void* failinfo,
                                     unsigned int flags, external_cb_t* external_cb);

static long reads_allowed = -1;
static char fault_file[4096];
static atomic_long reads_seen;

static int fail_late_reads(const char* name, int* failnum, void** failinfo, unsigned int* flags) {
  (void)name;
  (void)failnum;
  (void)flags;
  if (access(fault_file, F_OK) != 0) return 0;
  if (atomic_fetch_add(&reads_seen, 1) < reads_allowed) return 0;
  *failinfo = (void*)(intptr_t)EIO;
  return 1;
}

/* Whether this process was started with the decode workers' flag. */
static int is_decode_worker(void) {
  char args[8192];
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = pread(fd, args, sizeof args - 1, 0);
  close(fd);
  if (n <= 0) return 0;
  args[n] = '\0';
  for (ssize_t at = 0; at < n; at += (ssize_t)strlen(args + at) + 1) {
    if (strcmp(args + at, "--decode-worker") == 0) return 1;
  }
  return 0;
}

__attribute__((constructor)) static void arm(void) {
  const char* after = getenv("VESKO_FAIL_READS_AFTER");
  const char* file = getenv("VESKO_FAIL_READS_WHILE");
  if (!after || !file || strlen(file) >= sizeof fault_file || !is_decode_worker()) return;
  reads_allowed = strtol(after, NULL, 10);
  strcpy(fault_file, file);
  fiu_init_t init = (fiu_init_t)dlsym(RTLD_DEFAULT, "fiu_init");
  fiu_enable_external_t enable = (fiu_enable_external_t)dlsym(RTLD_DEFAULT, "fiu_enable_external");
  if (!init || !enable) return;
  init(0);
  enable("posix/io/rw/read", 1, NULL, 0, fail_late_reads);
}
