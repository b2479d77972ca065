/* Does it pay to check the source's files ahead of the walk? The walk stays
 * one thread that handles the target's entries in directory order; what may
 * run ahead is only the source's half of each check (a stat that follows
 * links, and an access check), whose results the walk then takes in order.
 *
 *   stat_ahead serial         SOURCE TARGET [COUNT]  floor.c's nochange loop
 *   stat_ahead serial-noaccess SOURCE TARGET [COUNT] the same without the
 *                                                    access check (floor.c's
 *                                                    statonly), to set the
 *                                                    uring lower bound against
 *   stat_ahead threadsN       SOURCE TARGET [COUNT]  N helper threads (1..8)
 *                                                    check the source ahead
 *   stat_ahead uring          SOURCE TARGET [COUNT]  the source's statx through
 *                                                    io_uring, faccessat in turn
 *   stat_ahead uring-noaccess SOURCE TARGET [COUNT]  the same without the access
 *                                                    check: a lower bound only
 *   stat_ahead selftest DIR                          every variant on trees it
 *                                                    makes in DIR (empty), with
 *                                                    faults
 *   stat_ahead cpu [MILLIONS]                        1 thread against 2 on a
 *                                                    loop that only computes
 *
 * A scan exits 0 only if every file matched, none was missing or unreadable,
 * it saw COUNT files when COUNT is given, and its peak memory stayed under
 * 4 MiB. STAT_AHEAD_VERBOSE=1 prints what it counted. When io_uring cannot
 * be had (kernel refuses it, or built without liburing) the uring variants
 * say so on stderr and run the serial loop (access check included), so that
 * they time as serial.
 *
 * Here the variants and their driving; the self-test and the CPU check are
 * in stat_ahead_check.c, what the two share in stat_ahead.h.
 *
 * Build: cc -O2 -pthread stat_ahead.c stat_ahead_check.c -luring
 *                                     (io_uring when liburing.h is there)
 *    or: cc -O2 -pthread -DNO_URING stat_ahead.c stat_ahead_check.c */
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

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

static int tally_bad(const struct tally *t) {
  return t->differ || t->missing || t->unreadable || t->failed || t->misrouted;
}

void tally_print(const char *what, const struct tally *t) {
  fprintf(stderr,
          "stat_ahead: %s: %ld files, %ld differ, %ld missing, %ld unreadable, "
          "%ld failed, %ld misrouted\n",
          what, t->seen, t->differ, t->missing, t->unreadable, t->failed,
          t->misrouted);
}

/* 1 MiB per getdents64, as floor.c: a 100,000-entry directory in 4 calls. */
#define BUF_BYTES (1 << 20)
/* The smallest dirent is 24 bytes, so no batch holds more names than this. */
#define MAX_NAMES (BUF_BYTES / 24 + 1)
static char buf[BUF_BYTES];
static uint32_t names[MAX_NAMES]; /* offsets in buf of the names to check */

static long read_batch(int dir) {
  long got = syscall(SYS_getdents64, dir, buf, sizeof buf);
  return got;
}

static int wanted(const struct linux_dirent64 *d) {
  if (d->d_name[0] == '.') return 0; /* hidden ones are never synced */
  return d->d_type == DT_REG || d->d_type == DT_UNKNOWN;
}

/* The source's half of a check, as the walk sees it. */
struct src_result {
  int err; /* 0, or the errno of the stat (or of the access check, as -errno) */
  uint32_t mode;
  int64_t mtime_sec;
  int64_t size;
};

static void judge(struct tally *tl, const struct stat *t,
                  const struct src_result *s) {
  ++tl->seen;
  if (s->err == ENOENT) {
    ++tl->missing;
  } else if (s->err < 0) {
    ++tl->unreadable;
  } else if (s->err > 0) {
    ++tl->failed;
  } else if (s->mtime_sec != t->st_mtim.tv_sec || s->size != t->st_size) {
    ++tl->differ;
  }
}

static void check_source(int src, const char *name, int access,
                         struct src_result *r) {
  struct stat s;
  if (fstatat(src, name, &s, 0) != 0) {
    r->err = errno;
    return;
  }
  if (access && faccessat(src, name, R_OK, AT_EACCESS) != 0) {
    r->err = -errno;
    return;
  }
  r->err = 0;
  r->mode = s.st_mode;
  r->mtime_sec = s.st_mtim.tv_sec;
  r->size = s.st_size;
}

/* ---- 1. serial: floor.c's nochange loop -------------------------------- */
static int scan_serial(int src, int dst, int access, struct tally *tl) {
  for (;;) {
    long got = read_batch(dst);
    if (got < 0) return -1;
    if (got == 0) return 0;
    for (long pos = 0; pos < got;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + pos);
      pos += d->d_reclen;
      if (!wanted(d)) continue;
      struct stat t;
      if (fstatat(dst, d->d_name, &t, AT_SYMLINK_NOFOLLOW) != 0) {
        ++tl->failed;
        continue;
      }
      if (!S_ISREG(t.st_mode)) continue;
      struct src_result s;
      check_source(src, d->d_name, access, &s);
      judge(tl, &t, &s);
    }
  }
}

/* ---- 2. helper threads ------------------------------------------------- */
/* Results live in a fixed ring; a helper may run at most RING entries ahead
 * of the walk, which keeps memory bounded whatever the directory's size. */
#define RING 4096
#define CHUNK 16 /* names a helper claims at once: fewer contended claims */

struct slot {
  _Atomic uint32_t seq; /* global index + 1 once the result is in */
  uint32_t off;         /* which name it is for: the walk checks it */
  struct src_result r;
} __attribute__((aligned(64))); /* one line each: no false sharing */

static struct slot ring[RING];

static struct {
  int src;
  int access;
  /* Names still to claim: high half the batch's end, low half the next
   * global index. A new batch replaces both at once. */
  _Atomic uint64_t claim;
  _Atomic uint32_t base;     /* global index of names[0] */
  _Atomic uint32_t gen;      /* bumped at each new batch and at the end */
  _Atomic int done;
  _Atomic uint32_t consumed; /* global index the walk takes next */
  _Atomic int space_waiters; /* helpers asleep on a full ring */
  _Atomic int walk_waiting;  /* the walk asleep on a result */
  /* How often each side had to wait, for STAT_AHEAD_VERBOSE. */
  long walk_waits, walk_sleeps;
  _Atomic long helper_sleeps;
} sh;

static void futex_wait(_Atomic uint32_t *addr, uint32_t val) {
  /* 1 ms at most: a missed wake costs that much, never a hang. */
  struct timespec ts = {0, 1000000};
  syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, &ts, NULL, 0);
}

static void futex_wake(_Atomic uint32_t *addr) {
  syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

static inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

static void *helper(void *arg) {
  (void)arg;
  for (;;) {
    uint32_t g = atomic_load(&sh.gen);
    uint64_t c = atomic_load(&sh.claim);
    uint32_t next = (uint32_t)c, end = (uint32_t)(c >> 32);
    if (next >= end) {
      if (atomic_load(&sh.done)) return NULL;
      futex_wait(&sh.gen, g);
      continue;
    }
    uint32_t take = end - next < CHUNK ? end - next : CHUNK;
    if (!atomic_compare_exchange_weak(&sh.claim, &c, c + take)) continue;
    uint32_t base = atomic_load(&sh.base);
    for (uint32_t i = next; i < next + take; ++i) {
      /* Room in the ring: the walk must have taken index i - RING. */
      for (int spins = 0;
           (int32_t)(i - atomic_load(&sh.consumed)) >= RING;) {
        if (++spins < 64) {
          cpu_relax();
          continue;
        }
        /* Say so first, then look: the walk looks at the flag after it
         * moves on, so one of the two sees the other. */
        atomic_fetch_add(&sh.space_waiters, 1);
        atomic_fetch_add(&sh.helper_sleeps, 1);
        uint32_t seen = atomic_load(&sh.consumed);
        if ((int32_t)(i - seen) >= RING) futex_wait(&sh.consumed, seen);
        atomic_fetch_sub(&sh.space_waiters, 1);
      }
      struct slot *s = &ring[i % RING];
      uint32_t off = names[i - base];
      s->off = off;
      check_source(sh.src, ((struct linux_dirent64 *)(buf + off))->d_name,
                   sh.access, &s->r);
      atomic_store(&s->seq, i + 1);
      if (atomic_load(&sh.walk_waiting)) futex_wake(&s->seq);
    }
  }
}

static void take_result(uint32_t i, struct src_result *out, uint32_t *off) {
  struct slot *s = &ring[i % RING];
  if (atomic_load(&s->seq) != i + 1) ++sh.walk_waits;
  for (int spins = 0; atomic_load(&s->seq) != i + 1;) {
    if (++spins < 2000) {
      cpu_relax();
      continue;
    }
    atomic_store(&sh.walk_waiting, 1);
    ++sh.walk_sleeps;
    uint32_t v = atomic_load(&s->seq);
    if (v != i + 1) futex_wait(&s->seq, v);
    atomic_store(&sh.walk_waiting, 0);
  }
  *out = s->r;
  *off = s->off;
  atomic_store(&sh.consumed, i + 1);
  /* Wake sleeping helpers only now and then: each wake is a system call. */
  if (((i + 1) % (RING / 8)) == 0 && atomic_load(&sh.space_waiters))
    futex_wake(&sh.consumed);
}

static int scan_threads(int src, int dst, int access, int helpers,
                        struct tally *tl) {
  memset(ring, 0, sizeof ring);
  memset(&sh, 0, sizeof sh);
  sh.src = src;
  sh.access = access;
  pthread_t tid[8];
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024); /* they need little */
  int started = 0;
  while (started < helpers &&
         pthread_create(&tid[started], &attr, helper, NULL) == 0)
    ++started;
  pthread_attr_destroy(&attr);
  if (started < helpers) { /* stop those that did start, then give up */
    atomic_store(&sh.done, 1);
    futex_wake(&sh.gen);
    for (int h = 0; h < started; ++h) pthread_join(tid[h], NULL);
    return -1;
  }

  int rc = 0;
  uint32_t base = 0;
  for (;;) {
    long got = read_batch(dst);
    if (got <= 0) {
      rc = got < 0 ? -1 : 0;
      break;
    }
    uint32_t n = 0;
    for (long pos = 0; pos < got;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + pos);
      if (wanted(d)) names[n++] = (uint32_t)pos;
      pos += d->d_reclen;
    }
    /* The helpers have finished the previous batch (the walk took all of
     * it), so buf and names may be theirs again. */
    atomic_store(&sh.base, base);
    atomic_store(&sh.claim, ((uint64_t)(base + n) << 32) | base);
    atomic_fetch_add(&sh.gen, 1);
    futex_wake(&sh.gen);
    for (uint32_t k = 0; k < n; ++k) {
      const char *name = ((struct linux_dirent64 *)(buf + names[k]))->d_name;
      struct stat t;
      int ok = fstatat(dst, name, &t, AT_SYMLINK_NOFOLLOW) == 0;
      struct src_result s;
      uint32_t off;
      take_result(base + k, &s, &off); /* taken even when unused */
      if (off != names[k]) ++tl->misrouted;
      if (!ok) {
        ++tl->failed;
        continue;
      }
      if (!S_ISREG(t.st_mode)) continue;
      judge(tl, &t, &s);
    }
    base += n;
  }
  atomic_store(&sh.done, 1);
  atomic_fetch_add(&sh.gen, 1);
  futex_wake(&sh.gen);
  for (int h = 0; h < helpers; ++h) pthread_join(tid[h], NULL);
  if (getenv("STAT_AHEAD_VERBOSE"))
    fprintf(stderr,
            "stat_ahead: the walk waited on %ld results, slept %ld times; "
            "helpers slept %ld times on a full ring\n",
            sh.walk_waits, sh.walk_sleeps, atomic_load(&sh.helper_sleeps));
  return rc;
}

/* ---- 3. io_uring ------------------------------------------------------- */
/* How many statx may be in flight: each needs a 256-byte buffer, and the
 * ring's memory counts towards the process's peak. */
#define WINDOW 1024

#ifdef HAVE_URING
static struct statx stx[WINDOW];
static int stx_res[WINDOW];
static uint32_t stx_done[WINDOW]; /* global index + 1 once completed */

static void reap(struct io_uring *u) {
  struct io_uring_cqe *cqe;
  unsigned head, count = 0;
  io_uring_for_each_cqe(u, head, cqe) {
    uint32_t i = (uint32_t)cqe->user_data;
    stx_res[i % WINDOW] = cqe->res;
    stx_done[i % WINDOW] = i + 1;
    ++count;
  }
  io_uring_cq_advance(u, count);
}

static int scan_uring_ring(struct io_uring *u, int src, int dst, int access,
                           struct tally *tl) {
  uint32_t base = 0;
  memset(stx_done, 0, sizeof stx_done);
  for (;;) {
    long got = read_batch(dst);
    if (got < 0) return -1;
    if (got == 0) return 0;
    uint32_t n = 0;
    for (long pos = 0; pos < got;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + pos);
      if (wanted(d)) names[n++] = (uint32_t)pos;
      pos += d->d_reclen;
    }
    uint32_t queued = 0; /* names of this batch handed to the ring */
    for (uint32_t k = 0; k < n; ++k) {
      /* Keep the window full, a quarter at a time: one submit call each. */
      if (queued < n && queued - k <= WINDOW * 3 / 4) {
        uint32_t upto = k + WINDOW < n ? k + WINDOW : n;
        for (; queued < upto; ++queued) {
          struct io_uring_sqe *sqe = io_uring_get_sqe(u);
          if (!sqe) break;
          const char *nm =
              ((struct linux_dirent64 *)(buf + names[queued]))->d_name;
          io_uring_prep_statx(sqe, src, nm, AT_STATX_SYNC_AS_STAT,
                              STATX_TYPE | STATX_MODE | STATX_MTIME |
                                  STATX_SIZE,
                              &stx[(base + queued) % WINDOW]);
          io_uring_sqe_set_data64(sqe, base + queued);
        }
        if (io_uring_submit(u) < 0) return -1;
      }
      const char *name = ((struct linux_dirent64 *)(buf + names[k]))->d_name;
      struct stat t;
      int ok = fstatat(dst, name, &t, AT_SYMLINK_NOFOLLOW) == 0;
      uint32_t gi = base + k;
      reap(u);
      while (stx_done[gi % WINDOW] != gi + 1) {
        struct io_uring_cqe *cqe;
        if (io_uring_wait_cqe(u, &cqe) < 0) return -1;
        reap(u);
      }
      if (!ok) {
        ++tl->failed;
        continue;
      }
      if (!S_ISREG(t.st_mode)) continue;
      struct src_result s;
      int res = stx_res[gi % WINDOW];
      if (res < 0) {
        s.err = -res;
      } else if (access && faccessat(src, name, R_OK, AT_EACCESS) != 0) {
        s.err = -errno;
      } else {
        const struct statx *x = &stx[gi % WINDOW];
        s.err = 0;
        s.mode = x->stx_mode;
        s.mtime_sec = x->stx_mtime.tv_sec;
        s.size = (int64_t)x->stx_size;
      }
      judge(tl, &t, &s);
    }
    base += n;
  }
}
#endif

/* `refuse` acts as a kernel that refuses io_uring, for the self-test, which
 * reads `uring_fell_back` to know which scan it got. */
int uring_fell_back;

static int scan_uring(int src, int dst, int access, int refuse,
                      struct tally *tl) {
  uring_fell_back = 0;
#ifdef HAVE_URING
  if (!refuse) {
    struct io_uring u;
    int e = io_uring_queue_init(WINDOW, &u, 0);
    if (e == 0) {
      if (getenv("STAT_AHEAD_VERBOSE"))
        fprintf(stderr, "stat_ahead: io_uring in use, %d statx in flight\n",
                WINDOW);
      int rc = scan_uring_ring(&u, src, dst, access, tl);
      io_uring_queue_exit(&u);
      return rc;
    }
    fprintf(stderr, "stat_ahead: io_uring_queue_init: %s; serial instead\n",
            strerror(-e));
  }
#else
  (void)refuse;
  (void)access;
  fprintf(stderr, "stat_ahead: built without liburing; serial instead\n");
#endif
  uring_fell_back = 1;
  /* What a program without io_uring would do: the whole serial scan, access
   * check included, even for the variant that skips it. */
  return scan_serial(src, dst, 1, tl);
}

/* ---- driving ----------------------------------------------------------- */
int run_variant(const char *v, int src, int dst, int refuse,
                struct tally *tl) {
  if (lseek(dst, 0, SEEK_SET) != 0) return -1; /* the self-test scans again */
  if (strcmp(v, "serial") == 0) return scan_serial(src, dst, 1, tl);
  if (strcmp(v, "serial-noaccess") == 0) return scan_serial(src, dst, 0, tl);
  if (strcmp(v, "uring") == 0) return scan_uring(src, dst, 1, refuse, tl);
  if (strcmp(v, "uring-noaccess") == 0)
    return scan_uring(src, dst, 0, refuse, tl);
  if (strncmp(v, "threads", 7) == 0) {
    char *end;
    long h = strtol(v + 7, &end, 10);
    if (*end == 0 && h >= 1 && h <= 8)
      return scan_threads(src, dst, 1, (int)h, tl);
  }
  errno = EINVAL;
  return -2;
}

static long peak_kib(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int scan_main(const char *v, const char *s, const char *t,
              const char *count) {
  int src = open(s, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dst = open(t, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src < 0 || dst < 0) {
    fprintf(stderr, "stat_ahead: open %s: %s\n", src < 0 ? s : t,
            strerror(errno));
    return 2;
  }
  struct tally tl = {0};
  int rc = run_variant(v, src, dst, 0, &tl);
  if (rc == -2) {
    fprintf(stderr, "stat_ahead: unknown variant %s\n", v);
    return 2;
  }
  if (rc != 0) {
    fprintf(stderr, "stat_ahead: %s: %s\n", v, strerror(errno));
    return 2;
  }
  int bad = tally_bad(&tl);
  if (count && tl.seen != atol(count)) {
    fprintf(stderr, "stat_ahead: %s saw %ld files, not %s\n", v, tl.seen,
            count);
    bad = 1;
  }
  long kib = peak_kib();
  if (kib >= 4096) {
    fprintf(stderr, "stat_ahead: %s peaked at %ld KiB, not under 4 MiB\n", v,
            kib);
    bad = 1;
  }
  if (bad || getenv("STAT_AHEAD_VERBOSE")) {
    tally_print(v, &tl);
    fprintf(stderr, "stat_ahead: %s: peak %ld KiB\n", v, kib);
  }
  return bad ? 1 : 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "selftest") == 0 && argc == 3)
    return selftest(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "cpu") == 0 && argc <= 3)
    return cpu_check(argc == 3 ? argv[2] : NULL);
  if (argc == 4 || argc == 5)
    return scan_main(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : NULL);
  fprintf(stderr,
          "usage: stat_ahead serial|serial-noaccess|threadsN|uring|"
          "uring-noaccess SOURCE TARGET [COUNT]\n"
          "       stat_ahead selftest DIR\n"
          "       stat_ahead cpu [MILLIONS]\n");
  return 2;
}
