/* c_api_test.c: the C interface from C, on the real /proc/stat and real
   threads. One case per run: c_api_test CASE (ctest runs each). */

#define _GNU_SOURCE
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utilization_monitor.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Stops the case at a failure the rest depends on. */
#define REQUIRE(cond)    \
  do {                   \
    CHECK(cond);         \
    if (!(cond)) return; \
  } while (0)

/* Generous: CI may have busy cores; a sample comes every second. */
static const unsigned kSampleWaitMs = 15000;
/* For waits that must answer at once: past ctest's timeout for the case, so
   a wait that blocked fails it instead of passing late. */
static const unsigned kBeyondTheCaseMs = 600000;

static int percent(double v) { return isfinite(v) && v >= 0.0 && v <= 100.0; }

/* Garbage in every field, so that a field the call leaves unwritten shows
   as a nonzero "no value" flag rather than passing as the stack's zero. */
#define POISON(x) memset(&(x), 0xa5, sizeof(x))

static void test_version(void) {
  char macros[64];
  snprintf(macros, sizeof macros, "%d.%d.%d", UM_VERSION_MAJOR,
           UM_VERSION_MINOR, UM_VERSION_PATCH);
  CHECK(strcmp(um_version(), macros) == 0);
  /* The project's version, which the header's macros must follow. */
  CHECK(strcmp(UM_EXPECTED_VERSION, macros) == 0);
  if (failures) {
    fprintf(stderr, "library %s, header %s, project %s\n", um_version(), macros,
            UM_EXPECTED_VERSION);
  }
}

static void test_bad_arguments(void) {
  static const struct {
    int scope;
    double max_mean_weight;
    double history_weight;
    int pid;
  } refused[] = {
      {2, 0.5, 0.8, 0},
      {-1, 0.5, 0.8, 0},
      {UM_SCOPE_HOST, NAN, 0.8, 0},
      {UM_SCOPE_HOST, 0.5, INFINITY, 0},
      {UM_SCOPE_CONTAINER, 0.5, 0.8, -1},
  };
  size_t i;
  um_monitor *m;
  struct um_container_figures c;
  struct um_load_figures l;
  struct um_kernel_counters k;
  double d = 0.0;

  for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    errno = 0;
    m = um_monitor_new_for_process(
        1, refused[i].max_mean_weight, refused[i].history_weight,
        (enum um_scope)refused[i].scope, refused[i].pid);
    if (m != NULL || errno != EINVAL) {
      fprintf(stderr, "case %u: not refused with EINVAL\n", (unsigned)i);
      ++failures;
    }
    um_monitor_free(m);
  }
  errno = 0;
  CHECK(um_monitor_new(1, 0.5, 0.8, (enum um_scope)7) == NULL);
  CHECK(errno == EINVAL);

  /* NULL everywhere: an error or nothing, never a crash. */
  um_monitor_free(NULL);
  um_monitor_stop(NULL);
  CHECK(um_monitor_start(NULL) == -EINVAL);
  CHECK(um_monitor_is_running(NULL) == 0);
  CHECK(um_monitor_figures(NULL, &d, &d) == -EINVAL);
  CHECK(um_monitor_sample_count(NULL) == 0);
  CHECK(um_monitor_wait_for_new_sample(NULL, 0, 10) == -EINVAL);
  CHECK(um_monitor_container_figures(NULL, &c) == -EINVAL);
  CHECK(um_monitor_load_figures(NULL, &l) == -EINVAL);
  CHECK(um_monitor_cause_figures(NULL, NULL) == -EINVAL);
  CHECK(strcmp(um_cause_name(UM_CAUSE_UNKNOWN), "unknown") == 0);
  CHECK(strcmp(um_cause_name(UM_CAUSE_IDLE), "idle") == 0);
  CHECK(strcmp(um_cause_name(UM_CAUSE_BUSY), "busy") == 0);
  CHECK(strcmp(um_cause_name(UM_CAUSE_THROTTLED), "throttled") == 0);
  CHECK(strcmp(um_cause_name(UM_CAUSE_CONTENDED), "contended") == 0);
  CHECK(strcmp(um_cause_name(UM_CAUSE_STOLEN), "stolen") == 0);
  CHECK(strcmp(um_cause_name((enum um_cause)42), "unknown") == 0);
  CHECK(strcmp(um_cause_name((enum um_cause)-1), "unknown") == 0);
  CHECK(um_monitor_kernel_counters(NULL, &k) == -EINVAL);
  CHECK(um_monitor_wait_for_cpu_pressure(NULL, 100, 1000, 10) ==
        UM_PRESSURE_UNAVAILABLE);

  /* Weights outside 0..1 are taken as the C++ class takes them. */
  m = um_monitor_new(1, -0.5, 2.0, UM_SCOPE_HOST);
  REQUIRE(m != NULL);
  um_monitor_free(m);

  m = um_monitor_new(1, 0.0, 1.0, UM_SCOPE_HOST); /* the weights' ends */
  REQUIRE(m != NULL);
  CHECK(um_monitor_container_figures(m, NULL) == -EINVAL);
  CHECK(um_monitor_load_figures(m, NULL) == -EINVAL);
  CHECK(um_monitor_cause_figures(m, NULL) == -EINVAL);
  CHECK(um_monitor_kernel_counters(m, NULL) == -EINVAL);
  um_monitor_free(m);
}

static void test_figures(void) {
  double smoothed = -1.0, raw = -1.0;
  unsigned long long count;
  struct um_container_figures c;
  struct um_load_figures l;
  struct um_kernel_counters k;
  struct um_cause_figures why;
  um_monitor *m = um_monitor_new(1, 0.5, 0.8, UM_SCOPE_HOST);
  REQUIRE(m != NULL);
  POISON(c);
  POISON(l);
  POISON(k);
  POISON(why);

  /* Before the first sample: no value, zeros, no worker to wait for. */
  CHECK(um_monitor_figures(m, &smoothed, &raw) == 0);
  CHECK(smoothed == 0.0 && raw == 0.0);
  CHECK(um_monitor_sample_count(m) == 0);
  CHECK(um_monitor_is_running(m) == 0);
  CHECK(um_monitor_wait_for_new_sample(m, 0, kBeyondTheCaseMs) == 0);
  CHECK(um_monitor_load_figures(m, &l) == 0 && l.has_sample == 0);
  CHECK(um_monitor_kernel_counters(m, &k) == 0 && k.has_pressure_some == 0);
  CHECK(um_monitor_cause_figures(m, &why) == 0 && why.has_sample == 0 &&
        why.cause == UM_CAUSE_UNKNOWN && why.has_steal_share == 0 &&
        why.has_wait_share == 0 && why.wait_source == NULL &&
        why.cpus_in_scope == 0);

  REQUIRE(um_monitor_start(m) == 0);
  CHECK(um_monitor_start(m) == 0); /* already running: nothing to do */
  CHECK(um_monitor_is_running(m) == 1);
  REQUIRE(um_monitor_wait_for_new_sample(m, 0, kSampleWaitMs) == 1);
  count = um_monitor_sample_count(m);
  CHECK(count >= 1);
  CHECK(um_monitor_figures(m, &smoothed, &raw) == 1);
  CHECK(percent(smoothed) && percent(raw));
  CHECK(um_monitor_figures(m, NULL, NULL) == 1);
  CHECK(um_monitor_figures(m, NULL, &raw) == 1 && percent(raw));
  /* A count far ahead is not reached in 50 ms: the wait times out. */
  CHECK(um_monitor_wait_for_new_sample(m, count + 1000, 50) == 0);
  /* Host scope has no container figures. */
  CHECK(um_monitor_container_figures(m, &c) == 0 && c.has_sample == 0 &&
        c.has_limit == 0);
  /* Whatever the load figures hold, the answer is their has_sample. */
  CHECK(um_monitor_load_figures(m, &l) == l.has_sample);
  CHECK(um_monitor_kernel_counters(m, &k) == 0);
  /* The cause and its inputs, of the same kind of sample. */
  POISON(why);
  CHECK(um_monitor_cause_figures(m, &why) == 1 && why.has_sample == 1);
  CHECK(why.cause >= UM_CAUSE_UNKNOWN && why.cause <= UM_CAUSE_STOLEN);
  CHECK(why.has_steal_share == 1 && percent(why.steal_percent));
  CHECK(why.cpus_in_scope >= 1 && why.busy_seconds > 0.0 &&
        why.steal_seconds >= 0.0);
  if (why.has_wait_share) {
    CHECK(percent(why.wait_percent));
    CHECK(why.wait_source != NULL && strcmp(why.wait_source, "pressure") == 0);
  } else {
    CHECK(why.wait_source == NULL);
  }
  /* A stall longer than its window cannot be armed. */
  CHECK(um_monitor_wait_for_cpu_pressure(m, 2000, 1000, 100) ==
        UM_PRESSURE_UNAVAILABLE);

  um_monitor_stop(m);
  CHECK(um_monitor_is_running(m) == 0);
  count = um_monitor_sample_count(m);
  /* A stopped monitor is not waited for, and keeps its figures. */
  CHECK(um_monitor_wait_for_new_sample(m, count, kBeyondTheCaseMs) == 0);
  CHECK(um_monitor_figures(m, &smoothed, &raw) == 1);
  um_monitor_stop(m); /* twice: nothing */

  /* Started again, it counts on. */
  REQUIRE(um_monitor_start(m) == 0);
  CHECK(um_monitor_wait_for_new_sample(m, count, kSampleWaitMs) == 1);
  CHECK(um_monitor_sample_count(m) > count);
  um_monitor_free(m); /* running */
}

static void test_free_running(void) {
  int i;
  /* Freed at once, before the worker's first read is done, and after. */
  for (i = 0; i < 20; ++i) {
    um_monitor *m =
        um_monitor_new(0, 0.5, 0.8, i % 2 ? UM_SCOPE_HOST : UM_SCOPE_CONTAINER);
    REQUIRE(m != NULL);
    REQUIRE(um_monitor_start(m) == 0);
    if (i % 4 == 0) {
      CHECK(um_monitor_wait_for_new_sample(m, 0, kSampleWaitMs) == 1);
    }
    um_monitor_free(m);
  }
}

/* In a child where no thread can be created: clone and clone3 fail with
   EAGAIN, as they do at a process or memory limit. */
static int start_without_threads(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program;
  um_monitor *m = um_monitor_new(1, 0.5, 0.8, UM_SCOPE_HOST);
  int attempt;
  if (m == NULL) return 20;
  program.len = (unsigned short)(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return 10;
  }
  for (attempt = 0; attempt < 2; ++attempt) {
    const int status = um_monitor_start(m);
    if (status != -EAGAIN) return 11 + attempt;
    if (um_monitor_is_running(m)) return 13;
  }
  um_monitor_free(m);
  return 0;
}

static void test_start_error(void) {
  int status = 0;
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) _exit(start_without_threads());
  REQUIRE(waitpid(child, &status, 0) == child);
  REQUIRE(WIFEXITED(status));
  switch (WEXITSTATUS(status)) {
    case 0:
      break;
    case 10:
      printf("cannot install a seccomp filter here: skipped\n");
      exit(77);
    default:
      fprintf(stderr,
              "child: %d (11: start did not give -EAGAIN, "
              "12: not on the second try either, 13: reads running)\n",
              WEXITSTATUS(status));
      ++failures;
  }
}

static void test_container_scope(void) {
  struct um_container_figures c;
  const long online = sysconf(_SC_NPROCESSORS_CONF);
  um_monitor *m = um_monitor_new(1, 0.5, 0.8, UM_SCOPE_CONTAINER);
  REQUIRE(m != NULL);
  POISON(c);
  CHECK(um_monitor_container_figures(m, &c) == 0 && c.has_sample == 0);
  REQUIRE(um_monitor_start(m) == 0);
  REQUIRE(um_monitor_wait_for_new_sample(m, 0, kSampleWaitMs) == 1);
  CHECK(um_monitor_container_figures(m, &c) == 1);
  CHECK(c.has_sample == 1);
  CHECK(c.allowed_cpus >= 1 && c.allowed_cpus <= online);
  if (c.has_limit) CHECK(c.limit_cpus > 0.0 && c.limit_cpus <= online);
  if (c.has_cgroup_usage) CHECK(c.cgroup_usage_percent >= 0.0);
  if (c.has_throttled) CHECK(percent(c.throttled_percent));
  um_monitor_free(m);
}

/* A process in a cgroup with a 0.5-CPU quota, its pid in UM_TEST_PID and
   the quota in UM_TEST_LIMIT (cgroup_pid_test.sh sets both up). */
static void test_other_process(void) {
  struct um_container_figures c;
  const char *pid = getenv("UM_TEST_PID");
  const char *limit = getenv("UM_TEST_LIMIT");
  um_monitor *m;
  int i;
  if (pid == NULL || limit == NULL) {
    printf("UM_TEST_PID and UM_TEST_LIMIT not set: skipped\n");
    exit(77);
  }
  m = um_monitor_new_for_process(1, 0.5, 0.8, UM_SCOPE_CONTAINER, atoi(pid));
  REQUIRE(m != NULL);
  REQUIRE(um_monitor_start(m) == 0);
  /* Two samples: the usage needs two readings of the busy target. */
  for (i = 0; i < 3; ++i) {
    REQUIRE(um_monitor_wait_for_new_sample(m, um_monitor_sample_count(m),
                                           kSampleWaitMs) == 1);
  }
  CHECK(um_monitor_container_figures(m, &c) == 1);
  CHECK(c.has_limit == 1 && fabs(c.limit_cpus - atof(limit)) < 1e-9);
  CHECK(c.has_cgroup_usage == 1);
  printf("limit %.2f CPUs, cgroup usage %.1f%%, throttled %.1f%%\n",
         c.limit_cpus, c.cgroup_usage_percent, c.throttled_percent);
  /* A busy loop against its quota: well above idle. */
  CHECK(c.cgroup_usage_percent > 50.0);
  /* Held by its own quota: throttled, polled for over a generous number
     of samples (the cause waits out its hold). */
  for (i = 0; i < 20; ++i) {
    struct um_cause_figures why;
    CHECK(um_monitor_cause_figures(m, &why) == 1);
    if (why.cause == UM_CAUSE_THROTTLED) break;
    printf("cause %s, wait %.1f%% (%s)\n", um_cause_name(why.cause),
           why.wait_percent, why.wait_source ? why.wait_source : "none");
    REQUIRE(um_monitor_wait_for_new_sample(m, um_monitor_sample_count(m),
                                           kSampleWaitMs) == 1);
  }
  CHECK(i < 20);
  um_monitor_free(m);
}

/* A target that rearranged its own cgroup files (utilmon_pid_test.sh's
   hostile cases), its pid in UM_TEST_PID: samples keep coming, the limit is
   UM_TEST_LIMIT or, for "none", absent, a pressure wait returns
   UM_TEST_PRESSURE ("unavailable", "timed-out", or unset: either), and
   um_monitor_free returns (the script bounds the time). */
static void test_hostile_target(void) {
  struct um_container_figures c;
  const char *pid = getenv("UM_TEST_PID");
  const char *limit = getenv("UM_TEST_LIMIT");
  const char *pressure = getenv("UM_TEST_PRESSURE");
  um_monitor *m;
  int i, r;
  if (pid == NULL || limit == NULL) {
    printf("UM_TEST_PID and UM_TEST_LIMIT not set: skipped\n");
    exit(77);
  }
  m = um_monitor_new_for_process(1, 0.5, 0.8, UM_SCOPE_CONTAINER, atoi(pid));
  REQUIRE(m != NULL);
  REQUIRE(um_monitor_start(m) == 0);
  for (i = 0; i < 3; ++i) {
    REQUIRE(um_monitor_wait_for_new_sample(m, um_monitor_sample_count(m),
                                           kSampleWaitMs) == 1);
  }
  CHECK(um_monitor_is_running(m) == 1);
  CHECK(um_monitor_container_figures(m, &c) == 1);
  if (strcmp(limit, "none") == 0) {
    CHECK(c.has_limit == 0);
  } else {
    CHECK(c.has_limit == 1 && fabs(c.limit_cpus - atof(limit)) < 1e-9);
  }
  r = um_monitor_wait_for_cpu_pressure(m, 500, 2000, 300);
  printf("limit %s %.6g, pressure wait %d\n", c.has_limit ? "yes" : "no",
         c.limit_cpus, r);
  if (pressure != NULL && strcmp(pressure, "unavailable") == 0) {
    CHECK(r == UM_PRESSURE_UNAVAILABLE);
  } else if (pressure != NULL && strcmp(pressure, "timed-out") == 0) {
    CHECK(r == UM_PRESSURE_TIMED_OUT);
  }
  um_monitor_free(m);
}

static const struct {
  const char *name;
  void (*run)(void);
} cases[] = {
    {"version", test_version},
    {"bad-arguments", test_bad_arguments},
    {"figures", test_figures},
    {"free-running", test_free_running},
    {"start-error", test_start_error},
    {"container-scope", test_container_scope},
    {"other-process", test_other_process},
    {"hostile-target", test_hostile_target},
};

int main(int argc, char **argv) {
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: %s CASE\n", argv[0]);
    return 2;
  }
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(argv[1], cases[i].name) == 0) {
      cases[i].run();
      if (failures == 0) printf("%s: passed\n", argv[1]);
      return failures == 0 ? 0 : 1;
    }
  }
  fprintf(stderr, "%s: no case %s\n", argv[0], argv[1]);
  return 2;
}
