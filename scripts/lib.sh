# Shared by scripts/test and scripts/run: installs the Debian packages that the build and the
# tests need (one list per module in scripts/deps/*.apt), then configures and builds.

cv_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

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
}

cv_build() {
  local root
  root=$(cv_root)
  cmake -S "$root" -B "$root/build" -G Ninja
  cmake --build "$root/build"
}
