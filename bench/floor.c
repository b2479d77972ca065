/* The floor: only the system calls the job cannot do without, so that the
 * benchmark can say how far tarnis is from the cost of the work itself.
 *
 *   floor nochange SOURCE TARGET   scan only; exit 1 if any file differs
 *   floor copy     SOURCE TARGET   scan, then copy the newer over the older
 *   floor statonly SOURCE TARGET   as nochange, without the access check:
 *                                  what a scan costs that only stats
 *
 * The scan reads TARGET with getdents64 in big batches, stats each entry
 * with fstatat, and stats the source's file of the same name and checks
 * with faccessat (AT_EACCESS) that it could be read, as the program must
 * before it takes a file for the source's copy. A copy opens the newer
 * file, writes a hidden temporary file beside the older one with
 * copy_file_range, gives it the original's dates with futimens and renames
 * it over; the medium is flushed once at the end. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

static void die(const char *what, const char *name) {
  fprintf(stderr, "floor: %s %s: %s\n", what, name, strerror(errno));
  exit(2);
}

/* Copies `name` from dir `from` to dir `to` with the dates of `st`. */
static int copy_one(int from, int to, const char *name, const struct stat *st) {
  char tmp[300];
  snprintf(tmp, sizeof tmp, ".floor~%s", name);
  int in = openat(from, name, O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open", name);
  int out = openat(to, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   st->st_mode & 07777);
  if (out < 0) die("create", tmp);
  off_t left = st->st_size;
  while (left > 0) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
    if (n < 0) die("copy_file_range", name);
    if (n == 0) break; /* shrank under us: copy what there is */
    left -= n;
  }
  struct timespec times[2] = {st->st_atim, st->st_mtim};
  if (futimens(out, times) != 0) die("futimens", tmp);
  if (close(out) != 0) die("close", tmp);
  close(in);
  if (renameat(to, tmp, to, name) != 0) die("rename", tmp);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "nochange") && strcmp(argv[1], "copy") &&
                    strcmp(argv[1], "statonly"))) {
    fprintf(stderr, "usage: floor nochange|copy|statonly SOURCE TARGET\n");
    return 2;
  }
  const int copy = strcmp(argv[1], "copy") == 0;
  const int statonly = strcmp(argv[1], "statonly") == 0;
  int src = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (src < 0) die("open", argv[2]);
  int dst = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dst < 0) die("open", argv[3]);

  /* 1 MiB per getdents64: a 100,000-entry directory in a handful of calls. */
  static char buf[1 << 20];
  long seen = 0, differ = 0, copied = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, dst, buf, sizeof buf);
    if (got < 0) die("getdents64", argv[3]);
    if (got == 0) break;
    for (long pos = 0; pos < got;) {
      struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + pos);
      pos += d->d_reclen;
      if (d->d_name[0] == '.') continue; /* hidden ones are never synced */
      if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN) continue;
      struct stat t;
      if (fstatat(dst, d->d_name, &t, AT_SYMLINK_NOFOLLOW) != 0)
        die("stat", d->d_name);
      if (!S_ISREG(t.st_mode)) continue;
      ++seen;
      struct stat s;
      if (fstatat(src, d->d_name, &s, 0) != 0) {
        if (errno != ENOENT) die("stat", d->d_name);
        ++differ; /* only the target has it: fetch */
        if (copy) copied += copy_one(dst, src, d->d_name, &t);
        continue;
      }
      if (!statonly && faccessat(src, d->d_name, R_OK, AT_EACCESS) != 0)
        die("access", d->d_name);
      if (s.st_mtim.tv_sec == t.st_mtim.tv_sec) continue;
      ++differ;
      if (!copy) continue;
      if (t.st_mtim.tv_sec > s.st_mtim.tv_sec)
        copied += copy_one(dst, src, d->d_name, &t);
      else
        copied += copy_one(src, dst, d->d_name, &s);
    }
  }
  if (copied > 0 && (syncfs(src) != 0 || syncfs(dst) != 0)) die("syncfs", "");
  if (getenv("FLOOR_VERBOSE"))
    fprintf(stderr, "floor: %ld files, %ld differ, %ld copied\n", seen,
            differ, copied);
  /* In nochange mode a difference means the trees are not what the case
   * needs, and the benchmark must stop rather than time the wrong thing. */
  if (!copy && differ > 0) {
    fprintf(stderr, "floor: %ld of %ld files differ\n", differ, seen);
    return 1;
  }
  return 0;
}
