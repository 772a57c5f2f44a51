// Starts a program and reports, in milliseconds, when its first top-level window is mapped on the
// X display; then, after an optional settle time, the program's resident memory (VmRSS, KiB), and
// ends it with SIGTERM; the program's standard error is dropped. One line on stdout:
// "<map_ms> <rss_kib> <cpu_ms> <pss_kib> <tree_pss_kib>": the CPU time the program had used when
// the window was mapped (less sensitive to the machine's load than the wall time; clock-tick
// resolution), then the proportional set size of the program and of it with every process it
// started, directly or not (WebKit's web and network processes), read with the resident memory.
//   mapwait [--settle MS] [--smaps FILE] [--tree FILE] [--no-window] -- PROGRAM ARGS...
// --no-window (browser mode): the clock stops at the first line the program prints.
// --smaps: a copy of the program's /proc/PID/smaps, taken with the resident memory.
// --tree: one line per process of the tree, "<pid> <name> <key>=<kib>..." with the fields of its
// /proc/PID/smaps_rollup (Rss, Pss, Pss_Anon, Pss_File, Pss_Shmem).
#include <X11/Xlib.h>
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static long RssKib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

// User and system CPU time of the whole process, threads that have ended included.
static double CpuMs(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
  char* p = strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (p == NULL ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

struct Rollup {
  long rss, pss, pss_anon, pss_file, pss_shmem;
};

static int ReadRollup(pid_t pid, struct Rollup* r) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  memset(r, 0, sizeof *r);
  char line[256];
  while (fgets(line, sizeof line, f) != NULL) {
    (void)(sscanf(line, "Rss: %ld", &r->rss) || sscanf(line, "Pss: %ld", &r->pss) ||
           sscanf(line, "Pss_Anon: %ld", &r->pss_anon) ||
           sscanf(line, "Pss_File: %ld", &r->pss_file) ||
           sscanf(line, "Pss_Shmem: %ld", &r->pss_shmem));
  }
  fclose(f);
  return 1;
}

// Parent and name of a process from /proc/PID/stat; 0 when it is gone.
static int ReadStat(pid_t pid, pid_t* ppid, char* name, size_t name_size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* open = strchr(buf, '(');
  char* close = strrchr(buf, ')');
  int parent = 0;
  if (open == NULL || close == NULL || sscanf(close + 2, "%*c %d", &parent) != 1) return 0;
  size_t len = (size_t)(close - open - 1);
  if (len >= name_size) len = name_size - 1;
  memcpy(name, open + 1, len);
  name[len] = 0;
  for (char* c = name; *c; ++c) {
    if (isspace((unsigned char)*c)) *c = '_';
  }
  *ppid = parent;
  return 1;
}

enum { kMaxProcs = 65536 };

// The proportional set size of `root` and of root with all its descendants (KiB); with `out`,
// a line per process of the tree written to it.
static void TreePss(pid_t root, long* own, long* tree, FILE* out) {
  static pid_t pids[kMaxProcs], parents[kMaxProcs];
  static char in_tree[kMaxProcs];
  int count = 0;
  DIR* proc = opendir("/proc");
  struct dirent* e;
  while (proc != NULL && (e = readdir(proc)) != NULL && count < kMaxProcs) {
    if (!isdigit((unsigned char)e->d_name[0])) continue;
    char name[64];
    pid_t pid = atoi(e->d_name), ppid = 0;
    if (!ReadStat(pid, &ppid, name, sizeof name)) continue;
    pids[count] = pid;
    parents[count] = ppid;
    in_tree[count] = pid == root;
    ++count;
  }
  if (proc != NULL) closedir(proc);
  // Descendants: mark until nothing changes (process trees are shallow).
  for (int changed = 1; changed;) {
    changed = 0;
    for (int i = 0; i < count; ++i) {
      if (in_tree[i]) continue;
      for (int j = 0; j < count; ++j) {
        if (in_tree[j] && pids[j] == parents[i]) {
          in_tree[i] = 1;
          changed = 1;
          break;
        }
      }
    }
  }
  *own = -1;
  *tree = 0;
  for (int i = 0; i < count; ++i) {
    struct Rollup r;
    char name[64];
    pid_t ppid;
    if (!in_tree[i] || !ReadRollup(pids[i], &r) || !ReadStat(pids[i], &ppid, name, sizeof name)) {
      continue;
    }
    if (pids[i] == root) *own = r.pss;
    *tree += r.pss;
    if (out != NULL) {
      fprintf(out, "%d %s Rss=%ld Pss=%ld Pss_Anon=%ld Pss_File=%ld Pss_Shmem=%ld\n", (int)pids[i],
              name, r.rss, r.pss, r.pss_anon, r.pss_file, r.pss_shmem);
    }
  }
}

static void CopySmaps(pid_t pid, const char* to) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
  FILE* in = fopen(path, "r");
  FILE* out = fopen(to, "w");
  char buf[65536];
  size_t n;
  while (in != NULL && out != NULL && (n = fread(buf, 1, sizeof buf, in)) > 0)
    fwrite(buf, 1, n, out);
  if (in != NULL) fclose(in);
  if (out != NULL) fclose(out);
}

int main(int argc, char** argv) {
  int settle_ms = 0;
  const char* smaps = NULL;
  const char* tree_file = NULL;
  int window = 1;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle_ms = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--smaps") == 0 && i + 1 < argc) {
      smaps = argv[++i];
    } else if (strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
      tree_file = argv[++i];
    } else if (strcmp(argv[i], "--no-window") == 0) {
      window = 0;
    } else if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr,
            "usage: mapwait [--settle MS] [--smaps FILE] [--tree FILE] [--no-window] -- PROGRAM "
            "ARGS...\n");
    return 2;
  }
  Display* dpy = NULL;
  if (window) {
    // xvfb-run may hand over before its server takes connections.
    for (int tries = 0; tries < 50 && (dpy = XOpenDisplay(NULL)) == NULL; ++tries) usleep(100000);
    if (dpy == NULL) {
      fprintf(stderr, "mapwait: no display\n");
      return 2;
    }
    // Top-level windows are the root's children (no window manager on Xvfb).
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
  }
  int out[2];
  if (pipe(out) != 0) return 2;
  double start = NowMs();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    close(out[0]);
    close(out[1]);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  close(out[1]);
  double mapped = -1;
  double cpu = -1;
  if (window) {
    int fd = ConnectionNumber(dpy);
    while (mapped < 0) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && !ev.xmap.override_redirect) {
          mapped = NowMs() - start;
          cpu = CpuMs(pid);
        }
      }
      if (mapped >= 0) break;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      struct timeval tv = {30, 0};
      if (select(fd + 1, &fds, NULL, NULL, &tv) <= 0) break;
    }
  } else {
    char c;
    if (read(out[0], &c, 1) == 1) {
      mapped = NowMs() - start;
      cpu = CpuMs(pid);
    }
  }
  if (settle_ms > 0) usleep((useconds_t)settle_ms * 1000);
  long rss = RssKib(pid);
  long pss = -1, tree_pss = -1;
  FILE* tree_out = tree_file != NULL ? fopen(tree_file, "w") : NULL;
  TreePss(pid, &pss, &tree_pss, tree_out);
  if (tree_out != NULL) fclose(tree_out);
  if (smaps != NULL) CopySmaps(pid, smaps);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (mapped < 0) {
    fprintf(stderr, "mapwait: no window\n");
    return 1;
  }
  printf("%.1f %ld %.1f %ld %ld\n", mapped, rss, cpu, pss, tree_pss);
  return 0;
}
