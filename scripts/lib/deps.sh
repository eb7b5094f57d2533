# Installs, when run as root, what the builds need and the machine lacks.
# Sourced by the scripts in scripts/.

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

apt_install() {  # packages...
  local missing=()
  for p in "$@"; do have_pkg "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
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

# The tool, the simulator and the tests with the machine's compiler.
ensure_native_deps() {
  command -v dpkg-query >/dev/null || return 0
  apt_install cmake make g++ libgtest-dev libgmock-dev googletest python3 nlohmann-json3-dev
}

# What scripts/test adds: the Clang build, clang-tidy and the YAML linter.
ensure_check_deps() {
  command -v dpkg-query >/dev/null || return 0
  apt_install clang clang-tidy yamllint
}

# True when missing tools are a failure rather than a skip: as root (and so in
# CI) they can be installed.
tools_required() { [ "$(id -u)" = 0 ] || [ -n "${CI:-}" ]; }
