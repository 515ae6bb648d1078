/* print_utilization.c: the C interface in ISO C99. Starts a monitor of this
   process's container (or the host, with "host" as second argument) and
   prints each sample's figures for the given number of samples (default
   5). */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utilization_monitor.h"

int main(int argc, char **argv) {
  long samples = 5;
  enum um_scope scope = UM_SCOPE_CONTAINER;
  char *end = NULL;
  um_monitor *m;
  unsigned long long seen = 0;
  int status;

  if (argc > 3) {
    fprintf(stderr, "usage: %s [samples] [host|container]\n", argv[0]);
    return 2;
  }
  if (argc >= 2) {
    errno = 0;
    samples = strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || samples < 1) {
      fprintf(stderr, "%s: samples must be a whole number of at least 1\n",
              argv[0]);
      return 2;
    }
  }
  if (argc == 3) {
    if (strcmp(argv[2], "host") == 0) {
      scope = UM_SCOPE_HOST;
    } else if (strcmp(argv[2], "container") != 0) {
      fprintf(stderr, "%s: scope must be host or container\n", argv[0]);
      return 2;
    }
  }

  printf("utilization monitor %s\n", um_version());
  /* A sample a second, half the blend's weight on the busiest CPU's mean,
     80% of the EWMA kept each second. */
  m = um_monitor_new(1, 0.5, 0.8, scope);
  if (m == NULL) {
    fprintf(stderr, "%s: %s\n", argv[0], strerror(errno));
    return 1;
  }
  status = um_monitor_start(m);
  if (status != 0) {
    fprintf(stderr, "%s: cannot start: %s\n", argv[0], strerror(-status));
    um_monitor_free(m);
    return 1;
  }

  while (samples > 0) {
    double smoothed = 0.0, raw = 0.0;
    struct um_container_figures c;
    /* Returns 0 on timeout or when the worker ended (no /proc/stat). */
    if (um_monitor_wait_for_new_sample(m, seen, 5000) != 1) {
      fprintf(stderr, "%s: no sample within 5 s\n", argv[0]);
      um_monitor_free(m);
      return 1;
    }
    seen = um_monitor_sample_count(m);
    um_monitor_figures(m, &smoothed, &raw);
    printf("smoothed %6.2f%%  raw %6.2f%%", smoothed, raw);
    if (um_monitor_container_figures(m, &c) == 1) {
      printf("  allowed %d", c.allowed_cpus);
      if (c.has_limit) printf("  limit %.2f CPUs", c.limit_cpus);
      if (c.has_cgroup_usage) printf("  cgroup %.2f%%", c.cgroup_usage_percent);
      if (c.has_throttled) printf("  throttled %.2f%%", c.throttled_percent);
    }
    printf("\n");
    fflush(stdout);
    --samples;
  }
  um_monitor_free(m); /* stops the worker first */
  return 0;
}
