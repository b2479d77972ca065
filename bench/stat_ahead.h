/* What stat_ahead.c and stat_ahead_check.c share: a scan's tally, running
 * one variant of the scan, the scan of the command line, and the self-test
 * and CPU check that main hands over to. */
#pragma once

/* What a scan counted; all but `seen` must end at zero. */
struct tally {
  long seen, differ, missing, unreadable, failed, misrouted;
};

/* Prints the tally `t` of the variant `what` on stderr. */
void tally_print(const char *what, const struct tally *t);
/* Runs the variant `v` over SOURCE `src` and TARGET `dst` (directories open
 * for reading), io_uring refused when `refuse`; 0, -1 with errno, or -2 for
 * an unknown variant. */
int run_variant(const char *v, int src, int dst, int refuse, struct tally *tl);
/* The scan of the command line: exits 0 only as the header of stat_ahead.c
 * says. */
int scan_main(const char *v, const char *s, const char *t, const char *count);
/* Set by each uring scan: 1 when io_uring could not be had and the serial
 * loop ran in its place. */
extern int uring_fell_back;
/* Every variant on trees it makes in `dir` (empty), with faults. */
int selftest(const char *dir);
/* 1 thread against 2 on a loop that only computes. */
int cpu_check(const char *millions);
