// Preloaded into the shell by the early-signal scenario: a signal that arrives while the front loads
// the shell module, the one moment no sleep can hit. When the front loads the file named by
// CV_TEST_SIGNAL_AT_LOAD it is sent SIGTERM first, once, and the file CV_TEST_SIGNAL_AT_LOAD_MARK is
// created, so the scenario knows the moment was met.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ends_with(const char* text, const char* end) {
  size_t n = strlen(text), m = strlen(end);
  return n >= m && strcmp(text + n - m, end) == 0;
}

void* dlopen(const char* file, int flags) {
  static int sent;
  void* (*real)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  const char* wanted = getenv("CV_TEST_SIGNAL_AT_LOAD");
  const char* mark = getenv("CV_TEST_SIGNAL_AT_LOAD_MARK");
  if (!sent && file && wanted && mark && ends_with(file, wanted)) {
    sent = 1;
    raise(SIGTERM);
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  return real(file, flags);
}
