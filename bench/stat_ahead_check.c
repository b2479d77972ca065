/* The self-test and the CPU check of stat_ahead: every variant of
 * stat_ahead.c on trees made here (with faults), and one thread against two
 * on a loop that only computes. The variants and main are in stat_ahead.c,
 * what the two share in stat_ahead.h. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if !defined(NO_URING) && defined(__has_include)
#if __has_include(<liburing.h>)
#define HAVE_URING 1
#include <liburing.h>
#endif
#endif

#include "stat_ahead.h"

/* ---- self-test --------------------------------------------------------- */
/* Enough names for two getdents64 batches and many turns of the ring, each
 * file with its own date, so that a result paired with the wrong name
 * shows as a difference. */
#define TEST_FILES 50000
static const char *variants[] = {"serial",   "serial-noaccess", "threads1",
                                 "threads2", "threads3",        "uring",
                                 "uring-noaccess"};
#define NVARIANTS (sizeof variants / sizeof variants[0])

static int make_file(int dir, const char *name, time_t when) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  int rc = (write(fd, name, strlen(name)) < 0 || futimens(fd, ts) != 0) ? -1 : 0;
  close(fd);
  return rc;
}

static int failures;
static int fell_back_unasked; /* io_uring refused though not told to be */

/* Runs every variant (and the uring ones as if io_uring were refused) and
 * checks each counted what the trees hold. */
static void expect_all(int src, int dst, const char *what, long seen,
                       long differ, long missing, long unreadable) {
  for (int refuse = 0; refuse <= 1; ++refuse)
    for (size_t i = 0; i < NVARIANTS; ++i) {
      if (refuse && strncmp(variants[i], "uring", 5) != 0) continue;
      struct tally tl = {0};
      int rc = run_variant(variants[i], src, dst, refuse, &tl);
      /* A uring-noaccess without io_uring falls back to the full serial
       * scan, which checks access. */
      int serial_instead = strncmp(variants[i], "uring", 5) == 0 && uring_fell_back;
      if (serial_instead && !refuse) ++fell_back_unasked;
      long want_unreadable =
          strstr(variants[i], "noaccess") && !serial_instead ? 0 : unreadable;
      if (rc != 0 || tl.seen != seen || tl.differ != differ ||
          tl.missing != missing || tl.unreadable != want_unreadable ||
          tl.failed || tl.misrouted) {
        fprintf(stderr,
                "selftest FAIL: %s, %s%s: want %ld files, %ld differ, %ld "
                "missing, %ld unreadable\n",
                what, variants[i], refuse ? " (refused)" : "", seen, differ,
                missing, want_unreadable);
        tally_print(variants[i], &tl);
        ++failures;
      } else {
        fprintf(stderr, "selftest ok: %s, %s%s\n", what, variants[i],
                refuse ? " (refused)" : "");
      }
    }
}

int selftest(const char *dir) {
  char s[PATH_MAX], t[PATH_MAX];
  snprintf(s, sizeof s, "%s/src", dir);
  snprintf(t, sizeof t, "%s/dst", dir);
  if ((mkdir(s, 0755) != 0 && errno != EEXIST) ||
      (mkdir(t, 0755) != 0 && errno != EEXIST)) {
    perror("selftest: mkdir");
    return 2;
  }
  int src = open(s, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dst = open(t, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src < 0 || dst < 0) {
    perror("selftest: open");
    return 2;
  }
  const time_t base = 1704110400;
  char name[32];
  for (int i = 0; i < TEST_FILES; ++i) {
    snprintf(name, sizeof name, "F%07d.DAT", i);
    if (make_file(src, name, base + 2 * i) || make_file(dst, name, base + 2 * i)) {
      perror("selftest: make file");
      return 2;
    }
  }
  /* What the walk must pass over: a hidden file, a folder, a link. */
  if (make_file(dst, ".hidden", base) || mkdirat(dst, "SUBDIR", 0755) ||
      symlinkat("F0000000.DAT", dst, "LINK.DAT")) {
    perror("selftest: make extras");
    return 2;
  }
  expect_all(src, dst, "equal trees", TEST_FILES, 0, 0, 0);

  /* Two neighbours' dates swapped: only a right pairing of name and result
   * sees both. */
  struct timespec a[2] = {{base + 2 * 101, 0}, {base + 2 * 101, 0}};
  struct timespec b[2] = {{base + 2 * 100, 0}, {base + 2 * 100, 0}};
  if (utimensat(src, "F0000100.DAT", a, 0) || utimensat(src, "F0000101.DAT", b, 0)) {
    perror("selftest: utimensat");
    return 2;
  }
  expect_all(src, dst, "two dates swapped", TEST_FILES, 2, 0, 0);
  if (utimensat(src, "F0000100.DAT", b, 0) || utimensat(src, "F0000101.DAT", a, 0))
    return 2;

  /* One late file gone from the source (past the first batch). */
  if (unlinkat(src, "F0045000.DAT", 0)) return 2;
  expect_all(src, dst, "one missing", TEST_FILES, 0, 1, 0);
  if (make_file(src, "F0045000.DAT", base + 2 * 45000)) return 2;

  /* An unreadable source file: root reads everything, so that part runs in a
   * child with an ordinary user's ids. */
  if (fchmodat(src, "F0030000.DAT", 0, 0)) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    failures = 0;
    if (geteuid() == 0 && (setgroups(0, NULL) || setresgid(65534, 65534, 65534) ||
                           setresuid(65534, 65534, 65534))) {
      perror("selftest: setresuid");
      _exit(2);
    }
    expect_all(src, dst, "one unreadable", TEST_FILES, 0, 0, 1);
    _exit(failures ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failures;
  fchmodat(src, "F0030000.DAT", 0644, 0);

  /* The counting itself: a wrong expected count must fail the scan. */
  char want[32];
  snprintf(want, sizeof want, "%d", TEST_FILES + 1);
  if (scan_main("serial", s, t, want) == 0) {
    fprintf(stderr, "selftest FAIL: a wrong count passed\n");
    ++failures;
  }
  if (fell_back_unasked)
    fprintf(stderr, "selftest: no io_uring here: the uring variants were "
                    "tested as the serial scan\n");
  fprintf(stderr, "selftest: %d failed\n", failures);
  return failures ? 1 : 0;
}

/* ---- CPU check --------------------------------------------------------- */
static long spin_iters;

static void *spin(void *out) {
  uint64_t x = 1;
  for (long i = 0; i < spin_iters; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    __asm__ volatile("" : "+r"(x)); /* keep the loop */
  }
  *(uint64_t *)out = x;
  return NULL;
}

static double spin_threads(int n) {
  pthread_t t[2];
  uint64_t r[2];
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, spin, &r[i]);
  for (int i = 0; i < n; ++i) pthread_join(t[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

int cpu_check(const char *millions) {
  spin_iters = (millions ? atol(millions) : 500) * 1000000L;
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  printf("cpus in affinity: %d\n", CPU_COUNT(&set));
  for (int round = 0; round < 3; ++round) {
    double one = spin_threads(1), two = spin_threads(2);
    /* Same work per thread: two CPUs finish both in one's time. */
    printf("1 thread %.3f s, 2 threads %.3f s: throughput x%.2f\n", one, two,
           2 * one / two);
  }
  return 0;
}
