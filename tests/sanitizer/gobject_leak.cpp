// A program of ours that leaks a GObject and a GVariant on purpose, or frees them when run with
// "--tidy": the sanitizer stage must judge the first run's leaks ours and pass the second.
#include <gio/gio.h>

#include <cstring>

namespace {

// Out of line, so the allocation stacks run through a frame of ours as they do in the shell.
__attribute__((noinline)) GCancellable* make_cancellable() { return g_cancellable_new(); }
__attribute__((noinline)) GVariant* make_variant() { return g_variant_ref_sink(g_variant_new_string("kept")); }

// The pointers live only in this frame, so nothing reachable is left of them once it returns.
__attribute__((noinline)) void work(bool tidy) {
  GCancellable* cancellable = make_cancellable();
  GVariant* variant = make_variant();
  if (tidy) {
    g_object_unref(cancellable);
    g_variant_unref(variant);
  }
}

}  // namespace

int main(int argc, char** argv) {
  work(argc > 1 && std::strcmp(argv[1], "--tidy") == 0);
  return 0;
}
