/* utilization_monitor.h: the C interface of the utilization monitor, for C
   programs and for other languages' foreign-function interfaces. The same
   library as utilization_monitor.hpp, without C++ or Boost in the header.

   C99 and C++. No C++ exception crosses these functions: failures come back
   as NULL with errno set, or as a negative errno value.

     um_monitor *m = um_monitor_new(1, 0.5, 0.8, UM_SCOPE_CONTAINER);
     if (m == NULL || um_monitor_start(m) != 0) { ... }
     unsigned long long seen = 0;
     while (um_monitor_wait_for_new_sample(m, seen, 5000) == 1) {
       double smoothed, raw;
       seen = um_monitor_sample_count(m);
       um_monitor_figures(m, &smoothed, &raw);
       ...
     }
     um_monitor_free(m);

   Threads: um_monitor_new, um_monitor_start, um_monitor_stop and
   um_monitor_free on one monitor are serialised by the caller; every other
   function may be called from any thread at any time while the monitor
   exists. */

#ifndef UTILIZATION_MONITOR_H_
#define UTILIZATION_MONITOR_H_

/* The version of this header; um_version() gives the library's. Kept equal
   to the project's version (the c_api.version test checks it). */
#define UM_VERSION_MAJOR 3
#define UM_VERSION_MINOR 1
#define UM_VERSION_PATCH 0

/* Exported from the shared library, hidden otherwise. CMake defines
   utilization_monitor_EXPORTS while it builds the library itself. */
#if defined(utilization_monitor_EXPORTS) && defined(__GNUC__)
#define UM_API __attribute__((visibility("default")))
#else
#define UM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A monitor: a worker thread sampling /proc/stat (and, in container scope,
   the cgroups) every interval. Opaque; made by um_monitor_new*. */
typedef struct um_monitor um_monitor;

/* What the figures measure, fixed at creation: the whole machine, or what
   the process may use (its affinity mask, its cgroup's CPU time against the
   cgroup's limit). */
enum um_scope { UM_SCOPE_HOST, UM_SCOPE_CONTAINER };

/* The container-scope figures of one cycle, all from the same cycle. Each
   has_ flag (0 or 1) tells "no value" (host scope, no sample yet, the source
   missing or unreadable in that cycle) from a real 0. */
struct um_container_figures {
  int has_sample;   /* a container-scope cycle has completed */
  int allowed_cpus; /* allowed CPUs that /proc/stat lists */
  int has_limit;
  double limit_cpus; /* smallest quota / period, capped by cpuset */
  int has_cgroup_usage;
  double cgroup_usage_percent; /* cgroup CPU time / (elapsed x limit) */
  int has_throttled;
  double throttled_percent; /* throttled / elapsed quota periods */
};

/* The blend's inputs, the average and the CPU pressure of the latest cycle,
   in percent over the CPUs in scope; all from the cycle of the figures. */
struct um_load_figures {
  int has_sample;              /* a cycle has completed since the start */
  double average_busy_percent; /* mean busy share over the CPUs */
  double least_busy_percent;   /* the least busy CPU's share */
  double highest_mean_percent; /* the highest per-CPU running mean */
  int has_pressure_some;
  double pressure_some_percent; /* some task waited for a CPU */
  int has_pressure_full;
  double pressure_full_percent; /* container scope: all non-idle tasks waited */
};

/* The kernel's cumulative counters as the latest cycle read them. */
struct um_kernel_counters {
  int has_pressure_some;
  double pressure_some_seconds;         /* CPU pressure "some" total */
  int has_pressure_full;                /* container scope only */
  double pressure_full_seconds;         /* "full" total */
  int has_cgroup_usage;                 /* container scope only */
  double cgroup_usage_seconds;          /* the cgroup's CPU time */
  int has_throttled;                    /* container scope only */
  double throttled_seconds;             /* time throttled by the quota */
  unsigned long long periods;           /* quota periods elapsed */
  unsigned long long throttled_periods; /* of which throttled */
};

/* Why the scope is as busy as it is, judged each cycle (the first rule
   that holds, from STOLEN down; see the C++ header's CauseThresholds). */
enum um_cause {
  UM_CAUSE_UNKNOWN,   /* no sample yet, or a rule's inputs are missing */
  UM_CAUSE_IDLE,      /* none of the others */
  UM_CAUSE_BUSY,      /* the scope uses most of what it may */
  UM_CAUSE_THROTTLED, /* container scope: held by its own CPU limit */
  UM_CAUSE_CONTENDED, /* its runnable tasks wait for CPUs others hold */
  UM_CAUSE_STOLEN     /* the hypervisor takes the CPUs' time */
};

/* The cause and its inputs of the latest cycle, all from one cycle. */
struct um_cause_figures {
  int has_sample;       /* a cycle has completed since the start */
  enum um_cause cause;  /* UM_CAUSE_UNKNOWN until then */
  int has_steal_share;
  double steal_percent; /* steal over the CPUs in scope */
  int has_wait_share;
  double wait_percent;  /* runnable tasks waited for a CPU, share of elapsed */
  const char *wait_source; /* "pressure", "run_delay" or NULL; static */
  /* Cumulative over the CPUs in scope, from /proc/stat. */
  double busy_seconds;  /* CPU-seconds busy (all but idle) */
  double steal_seconds; /* CPU-seconds stolen */
  int cpus_in_scope;    /* CPUs those counters cover; 0 before a sample */
};

/* What um_monitor_wait_for_cpu_pressure saw. */
enum um_pressure_wait {
  UM_PRESSURE_REACHED,
  UM_PRESSURE_TIMED_OUT,
  UM_PRESSURE_UNAVAILABLE
};

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
UM_API const char *um_version(void);

/* A stopped monitor of the calling process sampling every interval_seconds
   (0 samples back to back; 1 or more gives meaningful figures), blending
   with max_mean_weight and smoothing with history_weight (usually 0..1;
   others are applied unchanged and can drive the figures past 0 or 100).
   NULL with errno set on failure: EINVAL for a scope that is not an
   um_scope or a weight that is NaN or infinite, ENOMEM or EAGAIN when memory
   or a lock cannot be had. */
UM_API um_monitor *um_monitor_new(unsigned interval_seconds,
                                  double max_mean_weight, double history_weight,
                                  enum um_scope scope);
/* The same for process `pid` (0: the calling process): in container scope
   its cgroups and affinity mask, as utilmon --pid reads them. EINVAL also
   for a negative pid. The process is taken hold of here: a pid that does
   not exist is not an error, but, like a target that exits later (a zombie
   has), it gets no container or load figures (all "no value"), its worker
   ends (um_monitor_is_running turns 0), and a later process given the same
   pid is never measured. */
UM_API um_monitor *um_monitor_new_for_process(unsigned interval_seconds,
                                              double max_mean_weight,
                                              double history_weight,
                                              enum um_scope scope, int pid);
/* Stops a running monitor, joins its worker and releases it, after the
   pressure triggers of returned waits are closed (tens of ms each for a
   cgroup's, one at a time). NULL is accepted. Never fails. */
UM_API void um_monitor_free(um_monitor *m);

/* Starts the worker unless one runs: 0, or -EAGAIN when no thread can be
   made, -ENOMEM, -EINVAL for NULL. */
UM_API int um_monitor_start(um_monitor *m);
/* Stops the worker and joins it: returns within one read and computation.
   Safe on a stopped monitor and on NULL. */
UM_API void um_monitor_stop(um_monitor *m);
/* 1 while a worker runs (it turns 0 by itself if /proc/stat cannot be
   read, or once the target process is gone), 0 otherwise and for NULL. */
UM_API int um_monitor_is_running(um_monitor *m);

/* The smoothed and the raw utilization in percent, from the same cycle;
   either pointer may be NULL. 1 when a sample exists, 0 before the first
   (both then 0.0), -EINVAL for a NULL monitor. */
UM_API int um_monitor_figures(um_monitor *m, double *smoothed, double *raw);
/* Samples published since creation (never reset); 0 for NULL. */
UM_API unsigned long long um_monitor_sample_count(um_monitor *m);
/* Blocks until the sample count passes `seen` (1), or until timeout_ms have
   passed or no worker runs (0); -EINVAL for NULL. */
UM_API int um_monitor_wait_for_new_sample(um_monitor *m,
                                          unsigned long long seen,
                                          unsigned timeout_ms);

/* Fills *out with the latest container-scope figures: 1 when a
   container-scope cycle has completed, 0 otherwise (host scope, no sample
   yet; *out is then all "no value"), -EINVAL for a NULL argument. */
UM_API int um_monitor_container_figures(um_monitor *m,
                                        struct um_container_figures *out);
/* Fills *out with the latest load figures: 1 when a cycle has completed, 0
   before (all has_ flags 0), -EINVAL for a NULL argument. */
UM_API int um_monitor_load_figures(um_monitor *m, struct um_load_figures *out);
/* Fills *out with the latest kernel counters (all has_ flags 0 before the
   first cycle): 0, or -EINVAL for a NULL argument. */
UM_API int um_monitor_kernel_counters(um_monitor *m,
                                      struct um_kernel_counters *out);
/* Fills *out with the latest cause and its inputs: 1 when a cycle has
   completed, 0 before (cause UM_CAUSE_UNKNOWN, all has_ flags 0), -EINVAL
   for a NULL argument. */
UM_API int um_monitor_cause_figures(um_monitor *m,
                                    struct um_cause_figures *out);
/* "unknown", "idle", "busy", "throttled", "contended", "stolen"; "unknown"
   for a value outside the enum. A static string. */
UM_API const char *um_cause_name(enum um_cause cause);
/* Blocks until some task of the scope waited stall_ms for a CPU within a
   window of window_ms (REACHED), until timeout_ms have passed or the
   monitor is not running (TIMED_OUT); UNAVAILABLE at once, with errno set,
   when no such trigger can be armed: EINVAL for NULL or arguments outside
   the kernel's rules (checked before anything is written: a stall of 1 ms
   up to the window, a window of 500 ms to 10 s), EMFILE when no descriptor
   is left for the trigger (a shortage that may pass), EOPNOTSUPP for no
   pressure file, psi off, or a trigger the kernel refused. */
UM_API enum um_pressure_wait um_monitor_wait_for_cpu_pressure(
    um_monitor *m, unsigned stall_ms, unsigned window_ms, unsigned timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* UTILIZATION_MONITOR_H_ */
