# shellcheck shell=bash
# Installs, when run as root, what the builds need and the machine lacks.
# Sourced by the scripts in scripts/.
#
# scripts/test installs what all the steps it runs need in one apt-get call,
# before any step starts (install_step_deps), because its steps run side by
# side and two apt-gets at once fail on dpkg's lock. The scripts that a step
# runs (test-windows, fuzz) ask for their own step's packages
# (ensure_step_deps): run alone they install them, started by scripts/test they
# only check, and never call apt-get.

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# What every C++ build needs (native, Clang, sanitized, MinGW-w64): the JSON
# and Boost headers serve the MinGW-w64 build too, from links in its build tree.
cxx_packages="cmake make g++ libgtest-dev libgmock-dev googletest python3 nlohmann-json3-dev libboost-dev"
windows_packages="g++-mingw-w64-x86-64-posix wine64"
wasm_packages="cmake make emscripten nodejs googletest"

# step_packages NAME: the packages of one step of scripts/test, or of one of
# the scripts that run alone (demo, bench). A new step gets its line here.
step_packages() {
  case $1 in
    # strace: a live test traces what the reset tool looks at.
    release | sanitize) echo "$cxx_packages strace" ;;
    demo | bench) echo "$cxx_packages" ;;
    clang | fuzz) echo "$cxx_packages clang" ;;  # clang brings libFuzzer and the sanitizer runtimes
    tidy) echo "$cxx_packages clang clang-tidy" ;;
    lint) echo "yamllint clang-format eslint pyflakes3 shellcheck" ;;
    windows) echo "$cxx_packages $windows_packages nsis" ;;
    # The packages (dpkg-shlibdeps, lintian), vantrel.pc and the man pages
    # (groff, man -l); the Windows zip is tested in the windows step.
    install) echo "$cxx_packages dpkg-dev lintian pkg-config groff-base man-db" ;;
    # The web page in a real browser, driven by WebDriver; the Web Serial
    # test's bridge speaks WebSocket (wsproto) and loads the wasm build.
    browser) echo "chromium chromium-driver python3-selenium python3-wsproto $wasm_packages" ;;
    # The device library in WebAssembly; its tests under Node. GoogleTest is
    # built from its sources (googletest), as for the MinGW-w64 build.
    wasm) echo "$wasm_packages" ;;
    *)
      echo "deps.sh: no packages known for '$1'" >&2
      return 1
      ;;
  esac
}

apt_install() {  # packages...
  command -v dpkg-query >/dev/null || return 0  # not Debian: nothing to tell
  local missing=() p
  for p in "$@"; do
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    have_pkg "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -n "${VANTREL_PACKAGES_INSTALLED:-}" ]; then
    # scripts/test installed already what it could; a second apt-get here could
    # run beside another step's.
    echo "missing packages: ${missing[*]} (scripts/test could not install them)" >&2
    return 1
  fi
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  if [ -z "${VANTREL_APT_UPDATED:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    export VANTREL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# install_step_deps STEP...: what all these steps need, in one apt-get call;
# from then on the scripts started from here only check.
install_step_deps() {
  local packages=() step list status=0
  for step in "$@"; do
    list=$(step_packages "$step") || return 2
    # shellcheck disable=SC2206  # a list of names, split on spaces
    packages+=($list)
  done
  apt_install "${packages[@]}" || status=$?
  export VANTREL_PACKAGES_INSTALLED=1
  return $status
}

# ensure_step_deps STEP: what this step needs; installed when the script runs
# alone, checked when scripts/test started it.
ensure_step_deps() {
  local list
  list=$(step_packages "$1") || return 2
  # shellcheck disable=SC2086  # a list of names, split on spaces
  apt_install $list
}

# True when missing tools are a failure rather than a skip: as root (and so in
# CI) they can be installed.
tools_required() { [ "$(id -u)" = 0 ] || [ -n "${CI:-}" ]; }
