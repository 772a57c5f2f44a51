/*
 * Walks a directory tree with one or more threads that share a queue of unread directories, and
 * hands the non-directory entries to a callback. Walk opens the root, resolves the start below it
 * component by component, and either reports a start that is a file or queues the start as the
 * first job. Each thread then alternates between DirQueue::Pop and ReadDir, which pushes the
 * subdirectories it finds onto the same queue. The calling thread is worker 0, and Walk returns
 * only after the others are joined.
 */
#include "internal/tools/walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/strings.h"

namespace fenwyr::walk {
namespace {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 keeps a later Reset or the destructor from closing a number the process may have
    // reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory still to read: its parent's descriptor, shared by its queued siblings, and its name
// there; it is opened only when read, so a wide tree does not hold a descriptor per waiting
// directory (a few thousand would exhaust the process's limit).
struct DirJob {
  std::shared_ptr<const Fd> parent;
  std::string name;
  std::string rel;
};

// Also false when fstat fails, so a directory whose device is unknown is not entered.
bool OnDevice(int fd, dev_t dev) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == dev;
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string s;
  s.reserve(dir.size() + 1 + name.size());
  s.append(dir).push_back('/');
  s.append(name);
  return s;
}

// The queue of directories still to read, shared by the walk's threads.
class DirQueue {
 public:
  void Push(DirJob job) {
    base::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.NotifyOne();
  }
  // The next directory; false once no directory is queued and no thread is reading one.
  bool Pop(DirJob* out) {
    base::MutexLock lock(mu_);
    // SetWorkers counts every thread as busy in advance. With 2 threads and one job, the first Pop
    // takes busy_ from 2 to 1 and back to 2 with the job; the second Pop makes it 1 and waits,
    // since the reader may still push.
    --busy_;
    // This was the last thread that could push, so the waiters must be woken here to see that the
    // walk is over.
    if (busy_ == 0 && jobs_.empty()) cv_.NotifyAll();
    while (jobs_.empty() && busy_ > 0) cv_.Wait(mu_);
    if (jobs_.empty()) return false;
    *out = std::move(jobs_.back());
    // The newest job goes first: with one thread, the parents held open by queued jobs then all
    // lie on the path to the directory being read.
    jobs_.pop_back();
    ++busy_;
    return true;
  }
  // Must come before the first Pop, which would otherwise take busy_ from 0 to -1.
  void SetWorkers(int n) {
    base::MutexLock lock(mu_);
    busy_ = n;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<DirJob> jobs_ GUARDED_BY(mu_);
  int busy_ GUARDED_BY(mu_) = 0;  // threads not waiting in Pop
};

void ReadDir(const Options& opts, DirJob job, int worker, dev_t dev, DirQueue& queue) {
  auto self = std::make_shared<const Fd>(::openat(job.parent->get(), job.name.c_str(), kDirFlags));
  // Let go before reading, so that the parent's descriptor closes once its last queued child has
  // been opened.
  job.parent.reset();
  if (self->get() < 0 || !OnDevice(self->get(), dev)) return;
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and self
  // stays open for the queued children.
  const int dup_fd = ::dup(self->get());
  if (dup_fd < 0) return;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::string rel;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some filesystems leave d_type unset. Whatever is neither a directory nor a link becomes
    // DT_REG here, which is enough: only DT_DIR and DT_LNK are told apart below.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(self->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    rel = Join(job.rel, name);
    if (type == DT_DIR) {
      if (opts.enter_dir && !opts.enter_dir(rel, name)) continue;
      queue.Push({self, std::string(name), std::move(rel)});
      continue;
    }
    // name and rel point into memory that the next turn of the loop reuses, so a callback that
    // keeps them must copy them.
    opts.on_file({.dir_fd = self->get(),
                  .name = name,
                  .rel = rel,
                  .is_symlink = type == DT_LNK,
                  .worker = worker,
                  .dir_dev = dev});
  }
}

// The start opened component by component below the root, refusing links on the way.
base::Result<Fd> OpenBelow(int root_fd, std::string_view start, int last_flags) {
  std::vector<std::string> parts;
  for (const std::string& p : base::Split(start, '/')) {
    if (p.empty() || p == ".") continue;
    // O_NOFOLLOW does not stop "..", which could climb out of the root.
    if (p == "..") return base::Fail(base::ErrnoError("walk: open " + std::string(start), EPERM));
    parts.push_back(p);
  }
  Fd cur(::dup(root_fd));
  for (size_t i = 0; i < parts.size(); ++i) {
    // For "a/b/c", a and b are opened with kDirFlags and only c with last_flags, so a link in
    // place of a or b fails the open.
    const int flags = i + 1 == parts.size() ? last_flags : kDirFlags;
    Fd next(::openat(cur.get(), parts[i].c_str(), flags));
    if (next.get() < 0) {
      return base::Fail(base::ErrnoError("walk: open " + std::string(start), errno));
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

int OpenRegularFileAt(int dir_fd, std::string_view name, struct stat* st) {
  const std::string n(name);
  const int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // The type is read from the open descriptor, so a rename after the open cannot change which file
  // was checked.
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

base::Status Walk(const Options& opts) {
  // The root alone may be a symbolic link.
  Fd root(::open(opts.root.c_str(), kDirFlags & ~O_NOFOLLOW));
  if (root.get() < 0) return base::Fail(base::ErrnoError("walk: open " + opts.root, errno));
  struct stat root_st;
  if (::fstat(root.get(), &root_st) != 0) {
    return base::Fail(base::ErrnoError("walk: open " + opts.root, errno));
  }
  const dev_t dev = root_st.st_dev;
  std::string start(opts.start);
  while (start.ends_with('/')) start.pop_back();
  if (start == ".") start.clear();
  while (start.starts_with("./")) start.erase(0, 2);

  // The start may be a file: then it is the walk's only entry.
  struct stat st;
  // This lookup can pass through links in the middle of the path, which OpenBelow then refuses.
  // When it fails, the directory branch below runs and reports the error of its own open.
  if (!start.empty() && ::fstatat(root.get(), start.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    const size_t slash = start.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : start.substr(0, slash);
    auto dir = OpenBelow(root.get(), parent, kDirFlags);
    if (!dir) return base::Fail(dir.error());
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(start)
                                      : std::string_view(start).substr(slash + 1);
    if (!OnDevice(dir->get(), dev)) return base::Ok();
    opts.on_file({.dir_fd = dir->get(),
                  .name = name,
                  .rel = start,
                  .is_symlink = S_ISLNK(st.st_mode),
                  .worker = 0,
                  .dir_dev = dev});
    return base::Ok();
  }

  auto base_dir = OpenBelow(root.get(), start, kDirFlags);
  if (!base_dir) return base::Fail(base_dir.error());
  if (!OnDevice(base_dir->get(), dev)) return base::Ok();
  // The start is read, as every directory, by opening it anew from a descriptor ("." in itself).
  auto base_fd = std::make_shared<const Fd>(std::move(*base_dir));
  const size_t slash = start.rfind('/');
  const std::string_view base_name =
      start.empty() ? std::string_view(".")
                    : std::string_view(start).substr(slash == std::string::npos ? 0 : slash + 1);
  if (opts.enter_dir && !opts.enter_dir(start, base_name)) return base::Ok();

  DirQueue queue;
  const int threads = std::max(1, opts.threads);
  queue.SetWorkers(threads);
  queue.Push({std::move(base_fd), ".", start});
  auto work = [&](int worker) {
    DirJob job;
    while (queue.Pop(&job)) ReadDir(opts, std::move(job), worker, dev, queue);
  };
  {
    // The jthreads join as the pool is destroyed, before the queue they use goes away.
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) pool.emplace_back(work, i);
    work(0);
  }
  return base::Ok();
}

// "/" ranks below every other byte, which keeps a directory's contents together: "a/b" comes
// before "a.c" although "." is the smaller byte. When one path is a prefix of the other, the
// shorter comes first.
bool WalkOrderLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace fenwyr::walk
