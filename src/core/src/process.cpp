/*
 * Starts and manages child processes on POSIX: it finds a program along PATH, builds the argv and
 * environment arrays, forks, rewires stdin, stdout and stderr, and reports exec failures back
 * through a close-on-exec pipe. spawn returns a Child that owns the pid and the read ends of any
 * capture pipes. collect drains both pipes with poll and then reaps the process, and run chains
 * spawn and collect. Child caches the first wait status it obtains, so later waits return it again
 * and signalling stops once the process is reaped. exec_replace does the same lookup but replaces
 * the current process instead of forking.
 */
#include "cv/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace cv::process {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
// Defined here when the system headers lack it; with this flag close_range sets close-on-exec on
// the descriptors instead of closing them.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Accepts only regular files the caller may execute, so a searchable directory of the same name
// does not end the PATH search.
bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Marks every descriptor from 3 up close-on-exec. Async-signal-safe.
void cloexec_from_3(long max_fd) {
  // One close_range call covers 3 through the highest descriptor. If it fails, each descriptor
  // below max_fd is marked with fcntl, and descriptors at or above max_fd are left unchanged.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (long fd = 3; fd < max_fd; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

long max_fd_hint() {
  long m = ::sysconf(_SC_OPEN_MAX);
  // Turns a missing or huge limit into 65536, which keeps the fallback loop in cloexec_from_3
  // bounded.
  if (m <= 0 || m > 65536) m = 65536;
  return m;
}

// The pointers point into the strings of v, so v must outlive the result and must not change size.
// The trailing nullptr is the terminator that execve requires.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Resetting to -1 makes a second call harmless, so the destructor and cleanup paths can call this
// freely.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Env current_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Only an exact name followed by '=' matches, so "PATH" never replaces "PATHX=...". Only the first
// match is replaced: with {"A=1","A=2"}, setting A to 3 gives {"A=3","A=2"}. If nothing matches,
// the entry is appended.
void env_set(Env& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

// Returns the value of the first match; "A=" yields an empty string, not nullopt.
std::optional<std::string> env_get(const Env& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name, const std::optional<Env>& env) {
  if (name.empty()) return std::nullopt;
  // A name containing '/' is returned as given, without checking that it exists or can be
  // executed.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::string path;
  // When an explicit env is given, only its PATH counts; if it has none, the default list below is
  // used rather than the process PATH.
  if (env) {
    path = env_get(*env, "PATH").value_or("");
  } else if (const char* p = ::getenv("PATH")) {
    path = p;
  }
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a trailing colon yield a final empty entry. For "/bin:", "/bin" is tried first,
  // then start equals the size, dir is empty and becomes ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    if (is_executable_file(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

// raw is a waitpid status. A death by signal, or an exit with a nonzero code, is not success.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  // For a process killed by signal 9 this gives "signal: 9 (SIGKILL)"; a normal exit with code 3
  // gives "exit status: 3".
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string s = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) s += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(raw)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(raw)) return "stopped (not terminated): " + std::to_string(WSTOPSIG(raw));
  return "unknown wait status: " + std::to_string(raw);
}

// The moved-from Child keeps pid -1 and no descriptors, so its destructor closes nothing and its
// wait returns nullopt.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), status_(o.status_) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Only the pipes are released; the previous child is neither signalled nor waited for here.
    close_pipes();
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    status_ = o.status_;
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
    o.status_.reset();
  }
  return *this;
}

Child::~Child() { close_pipes(); }

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool Child::signal(int sig) {
  // Once a status is cached the pid has been reaped and could belong to another process, so no
  // signal is sent.
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Child::kill() { return signal(SIGKILL); }

bool Child::signal_group(int sig) {
  if (pid_ <= 0 || status_) return false;
  // A negative pid sends the signal to the process group whose id is pid_. That group exists when
  // the child was spawned with new_process_group, because the child called setpgid(0, 0).
  return ::kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> Child::wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // Failures other than EINTR are not cached, so a later call tries waitpid again.
  if (r != pid_) return std::nullopt;
  status_ = ExitStatus{st};
  return status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  // A return of 0 means the process is still running; status_ stays empty and nullopt is returned.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = ExitStatus{st};
  return status_;
}

// Polls try_wait and does not kill the process on timeout. With a zero timeout it checks once and
// returns.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (true) {
    if (auto s = try_wait()) return s;
    if (pid_ <= 0) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    // The sleeps run 1, 2, 4, 8, 16, then 32 ms repeatedly, each clipped to the time left.
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
}

// Reading both pipes in one poll loop means a child that fills stderr while stdout is idle cannot
// stall. With no capture pipes the loop is skipped and this just waits.
Child::Output Child::collect() {
  Output o;
  pollfd fds[2];
  int n = 0;
  // The set is rebuilt after every round because closing a pipe removes it from the set; when both
  // are closed, n reaches 0 and the loop ends.
  auto rebuild = [&] {
    n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  };
  rebuild();
  char buf[4096];
  while (n > 0) {
    // Blocks with no timeout for as long as either pipe is open.
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // On any poll error other than EINTR, reading stops; the remaining pipes are closed below
      // and the process is still reaped.
      break;
    }
    for (int i = 0; i < n; ++i) {
      // POLLHUP and POLLERR also trigger a read, so the EOF or error is seen and that pipe is
      // closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Decided before close_fd resets the member to -1, which would make the comparison fail.
      bool is_out = fds[i].fd == out_fd_;
      if (got <= 0) {
        close_fd(is_out ? out_fd_ : err_fd_);
      } else {
        (is_out ? o.out : o.err).append(buf, static_cast<size_t>(got));
      }
    }
    rebuild();
  }
  close_pipes();
  o.status = wait();
  return o;
}

struct SpawnAccess {
  // The returned Child has no status yet.
  static Child make(pid_t pid, int out, int err) {
    Child c;
    c.pid_ = pid;
    c.out_fd_ = out;
    c.err_fd_ = err;
    return c;
  }
};

// All memory is prepared before fork so the child only rewires descriptors and execs. The parent
// then reads exec_pipe: EOF means execve succeeded and close-on-exec shut the write end, while a
// full int is the child's errno. An empty argv returns EINVAL and an unknown program returns
// ENOENT.
SpawnResult spawn(const SpawnOptions& opts) {
  SpawnResult res;
  if (opts.argv.empty()) {
    res.error = EINVAL;
    return res;
  }
  auto prog = find_program(opts.argv[0], opts.env);
  if (!prog) {
    res.error = ENOENT;
    return res;
  }
  // Copies are needed because c_array takes mutable strings; the child uses them after fork.
  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> envv = opts.env ? *opts.env : current_env();
  auto argp = c_array(argv);
  auto envp = c_array(envv);
  std::string path = *prog;
  std::string cwd = opts.cwd.value_or("");
  long max_fd = max_fd_hint();

  // Every descriptor we create here is close-on-exec, so a concurrent spawn on
  // another thread never leaks it into its child.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // -1 marks a pipe that was not created, so cleanup skips it.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&null_fd, &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0],
                    &exec_pipe[1]})
      close_fd(*fd);
  };
  if (null_fd < 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0 ||
      (opts.out.kind == Stdio::Kind::capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (opts.err.kind == Stdio::Kind::capture && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // Falls back to EIO when the failing call left errno at 0.
    res.error = errno ? errno : EIO;
    cleanup();
    return res;
  }
  // Picks the descriptor the child should get at target. inherit returns target itself, so the
  // child keeps the parent's descriptor; a negative explicit fd becomes the null device.
  auto source = [&](const Stdio& s, int target, int pipe_write) -> int {
    switch (s.kind) {
      case Stdio::Kind::null: return null_fd;
      case Stdio::Kind::inherit: return target;
      case Stdio::Kind::capture: return pipe_write;
      case Stdio::Kind::fd: return s.fd >= 0 ? s.fd : null_fd;
    }
    return null_fd;
  };
  // stdin capture makes no sense; treat it as the null device.
  int src[3] = {opts.in.kind == Stdio::Kind::capture ? null_fd : source(opts.in, 0, -1),
                source(opts.out, 1, out_pipe[1]), source(opts.err, 2, err_pipe[1])};
  bool new_pgrp = opts.new_process_group;

  pid_t pid = ::fork();
  if (pid < 0) {
    res.error = errno;
    cleanup();
    return res;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
    // Done before exec, so signal_group reaches the program and anything it starts in the same
    // group.
    if (new_pgrp) ::setpgid(0, 0);
    // Move sources above 2 first so a later dup2 cannot clobber them.
    int moved[3];
    // Example: swapping outputs gives src {0, 2, 1}. A direct dup2(2, 1) followed by dup2(1, 2)
    // would copy the new fd 1 back, leaving both pointing at stderr. The copies made here are
    // close-on-exec, so they disappear at exec.
    for (int i = 0; i < 3; ++i) {
      moved[i] = src[i];
      if (src[i] != i) {
        moved[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) goto fail;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (moved[i] != i) {
        if (::dup2(moved[i], i) < 0) goto fail;
      } else {
        // dup2 clears close-on-exec on its target, but when the source is already the target, dup2
        // is skipped, so the flag is cleared by hand; otherwise an inherited descriptor could
        // close at exec.
        int fl = ::fcntl(i, F_GETFD);
        if (fl >= 0) ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC);
      }
    }
    cloexec_from_3(max_fd);
    // chdir comes before execve, so a relative program path such as one found via "." resolves
    // against the new directory.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) goto fail;
    ::execve(path.c_str(), argp.data(), envp.data());
  fail:
    // errno of the failed step is sent through the pipe. _exit skips the atexit handlers and stdio
    // flushing copied from the parent.
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // The parent must drop its write end, or the read below would never see EOF after a successful
  // exec. The child has its own copy of null_fd.
  close_fd(exec_pipe[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(null_fd);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  Child child = SpawnAccess::make(pid, out_pipe[0], err_pipe[0]);
  // A short read is treated as success. On exec failure the child, which already exited with 127,
  // is reaped, and the capture pipes close with the local Child.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    child.wait();
    res.error = child_errno;
    return res;
  }
  res.child = std::move(child);
  return res;
}

RunResult run(const SpawnOptions& opts) {
  RunResult r;
  SpawnResult s = spawn(opts);
  // started stays false with spawn's errno; it is also reset, with ECHILD, when the process could
  // not be reaped, though any output read is kept.
  if (!s.child) {
    r.error = s.error;
    return r;
  }
  r.started = true;
  auto out = s.child->collect();
  r.out = std::move(out.out);
  r.err = std::move(out.err);
  if (out.status) {
    r.status = *out.status;
  } else {
    r.started = false;
    r.error = ECHILD;
  }
  return r;
}

// Returns only on failure: EINVAL, ENOENT or execve's errno. The close-on-exec marks set on
// descriptors 3 and up stay in place even when execve fails.
int exec_replace(const std::vector<std::string>& argv_in, const std::optional<Env>& env) {
  if (argv_in.empty()) return EINVAL;
  auto prog = find_program(argv_in[0], env);
  if (!prog) return ENOENT;
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> envv = env ? *env : current_env();
  auto argp = c_array(argv);
  auto envp = c_array(envv);
  cloexec_from_3(max_fd_hint());
  ::execve(prog->c_str(), argp.data(), envp.data());
  return errno;
}

}  // namespace cv::process
