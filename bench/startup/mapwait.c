// Starts a program and reports, in milliseconds, when its first top-level window is mapped on the
// X display; then, after an optional settle time, the program's resident memory (VmRSS, KiB), and
// ends it with SIGTERM; the program's standard error is dropped. One line on stdout:
// "<map_ms> <rss_kib> <cpu_ms>", the last the CPU time the program had used when the window was
// mapped (less sensitive to the machine's load than the wall time; clock-tick resolution).
//   mapwait [--settle MS] [--smaps FILE] [--no-window] -- PROGRAM ARGS...
// --no-window (browser mode): the clock stops at the first line the program prints.
// --smaps: a copy of the program's /proc/PID/smaps, taken with the resident memory.
#include <X11/Xlib.h>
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
  int window = 1;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle_ms = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--smaps") == 0 && i + 1 < argc) {
      smaps = argv[++i];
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
            "usage: mapwait [--settle MS] [--smaps FILE] [--no-window] -- PROGRAM ARGS...\n");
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
  if (smaps != NULL) CopySmaps(pid, smaps);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (mapped < 0) {
    fprintf(stderr, "mapwait: no window\n");
    return 1;
  }
  printf("%.1f %ld %.1f\n", mapped, rss, cpu);
  return 0;
}
