// Spawning external programs: argument vector, explicit environment, no
// inherited descriptors beyond stdio. Safe to call from any thread (the child
// only runs async-signal-safe code between fork and exec).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::process {

// "NAME=value" entries, as execve takes them.
using Env = std::vector<std::string>;

// A snapshot of this process's environment. Take it once and edit the copy;
// never setenv() from a worker thread.
Env current_env();
// Sets or replaces NAME in env (keeps the position of an existing entry).
void env_set(Env& env, std::string_view name, std::string_view value);
std::optional<std::string> env_get(const Env& env, std::string_view name);

// Where a standard stream of the child goes.
struct Stdio {
  enum class Kind { null, inherit, capture, fd };
  Kind kind = Kind::null;
  int fd = -1;  // for Kind::fd; the caller keeps ownership, the child gets a dup
  static Stdio null_device() { return {Kind::null, -1}; }
  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio capture() { return {Kind::capture, -1}; }
  static Stdio to_fd(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  std::optional<Env> env;         // unset: a snapshot of the current environment
  std::optional<std::string> cwd;
  Stdio in = Stdio::null_device();
  Stdio out = Stdio::null_device();
  Stdio err = Stdio::null_device();
  bool new_process_group = false;
};

// How a child ended, in the platform's words: "exit status: 1",
// "signal: 9 (SIGKILL)".
struct ExitStatus {
  int raw = 0;  // as waitpid reports it
  bool success() const;
  std::optional<int> code() const;
  std::string text() const;
};

// A running child. Move-only; the destructor neither kills nor waits (a
// handle that is dropped lets the process run on).
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Captured pipes (only for Stdio::capture), -1 otherwise.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Sends a signal; false when the child is already reaped or kill() failed.
  bool signal(int sig);
  bool kill();  // SIGKILL
  // Sends a signal to the child's process group (started with
  // new_process_group); false when the child is already reaped, so the group
  // id can never be another's.
  bool signal_group(int sig);
  // Blocks until the child ends; nullopt on error (e.g. already reaped).
  std::optional<ExitStatus> wait();
  // Non-blocking: the status when the child has ended.
  std::optional<ExitStatus> try_wait();
  // Waits at most `timeout`; nullopt when still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Reads captured output until both pipes close, then waits.
  struct Output {
    std::string out, err;
    std::optional<ExitStatus> status;
  };
  Output collect();

 private:
  friend struct SpawnAccess;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
  void close_pipes();
};

// Starts the program. On failure returns the errno (ENOENT for a program not
// found, or the exec error of the child).
struct SpawnResult {
  std::optional<Child> child;
  int error = 0;
};
SpawnResult spawn(const SpawnOptions& opts);

// Runs to the end and collects captured output.
struct RunResult {
  bool started = false;
  int error = 0;  // errno when not started
  ExitStatus status;
  std::string out, err;
};
RunResult run(const SpawnOptions& opts);

// Replaces the current process (used for restarts). Descriptors above 2 are
// marked close-on-exec first. Returns the errno only when exec failed.
int exec_replace(const std::vector<std::string>& argv, const std::optional<Env>& env);

// Resolves a bare program name through PATH of `env` (or of this process).
std::optional<std::string> find_program(std::string_view name, const std::optional<Env>& env);

}  // namespace cv::process
