# Shared by scripts/test and scripts/run: installs the Debian packages that the build and the
# tests need (one list per module in scripts/deps/*.apt), then configures and builds.

# Absolute from the start: callers change folders between calls.
CV_SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cv_root() { cd "$CV_SCRIPTS_DIR/.." && pwd; }

cv_install_deps() {
  local root missing=() pkg
  root=$(cv_root)
  local wanted
  wanted=$(cat "$root"/scripts/deps/*.apt 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
  for pkg in $wanted; do
    # A machine that already has Node.js and npm (newer than Debian's) keeps them.
    if [ "$pkg" = nodejs ] && command -v node >/dev/null; then continue; fi
    if [ "$pkg" = npm ] && command -v npm >/dev/null; then continue; fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  cv_ensure_node
}

# The portal's build tools need Node.js 20 or newer; Debian 12's own nodejs is 18. Where the node on
# PATH is older, take the Node.js binary package from the npm registry into a folder of our own and put
# that folder first on PATH for the build.
cv_node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }

cv_ensure_node() {
  local own arch
  # CV_NODE_DIR overrides the folder.
  if [ "$(id -u)" -eq 0 ]; then own=${CV_NODE_DIR:-/opt/corvane-node}; else own=${CV_NODE_DIR:-$HOME/.local/corvane-node}; fi
  command -v node >/dev/null && [ "$(cv_node_major)" -ge 20 ] && return 0
  if [ ! -x "$own/bin/node" ]; then
    case "$(uname -m)" in
      x86_64) arch=x64 ;;
      aarch64) arch=arm64 ;;
      *) echo "Node.js 20 or newer is needed" >&2; return 1 ;;
    esac
    echo "installing Node.js 20 from the npm registry into $own"
    npm install -g --prefix "$own" --no-audit --no-fund "node-linux-$arch@20.20.2"
  fi
  PATH="$own/bin:$PATH"
  export PATH
  hash -r
  [ "$(cv_node_major)" -ge 20 ] || { echo "Node.js 20 could not be set up in $own" >&2; return 1; }
}

# Builds everything, or only the given targets (and what they need).
cv_build() {
  local root
  root=$(cv_root)
  cmake -S "$root" -B "$root/build" -G Ninja
  if [ $# -gt 0 ]; then
    cmake --build "$root/build" --target "$@"
  else
    cmake --build "$root/build"
  fi
}

# The sanitizer configuration: clang, AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# folder of its own; with the libFuzzer targets of fuzz/ beside the suites.
cv_build_sanitize() {
  local root
  root=$(cv_root)
  # clang 19: the leak check of clang 14's run time crashes on the shell's dynamic TLS under
  # glibc 2.36 (its tracer reads a bogus block and dies), so the shell's own exit went unchecked.
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCV_FUZZ=ON -DCV_BUILD_BENCH=OFF
  cmake --build "$root/build-asan"
}

# Sanitizer options for a run whose reports go to files in $1 (judged by check_reports.py, which
# lets pass only the system libraries' own leaks, see system-leaks.txt): a report does not change the exit
# status, so one report never hides the next; the slow unwinder follows stacks through libraries
# built without frame pointers, so a leak reached from our code shows our frames. GLib hands out
# objects, variants and small blocks from its slice allocator, whose pages it keeps referenced: a
# GObject we never unref would not show at all. always-malloc gives each its own block, and
# gc-friendly clears freed memory, so no stale pointer keeps a leaked block reachable.
cv_sanitizer_env() {
  local reports=$1
  # The instrumented programs run several times slower: the tests' waits for a hang grow with them.
  export CV_TEST_TIME_SCALE=${CV_TEST_TIME_SCALE:-4}
  export G_SLICE=always-malloc
  export G_DEBUG=gc-friendly
  # The sanitizers split their options at blanks and colons: a folder whose path holds one (a clone
  # in "/tmp/clean run") is reached through a plain-named link instead.
  case $reports in
    *[[:space:]:\'\"]*)
      local link
      link="$(mktemp -d /tmp/cv-sanitizer.XXXXXX)/reports"
      ln -s "$reports" "$link"
      reports=$link
      ;;
  esac
  local common="log_path=$reports/report:exitcode=0:print_stacktrace=1"
  # Whole allocation stacks: the toolkit's run ~60 frames deep, and the judge fails a stack cut
  # before it shows whether it reached our code.
  export ASAN_OPTIONS="$common:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=255:detect_odr_violation=0"
  export UBSAN_OPTIONS="$common"
  export LSAN_OPTIONS="$common"
  local symbolizer
  symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  [ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"
}
