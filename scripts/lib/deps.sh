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

ensure_native_deps() {
  command -v dpkg-query >/dev/null || return 0
  apt_install cmake make g++ libgtest-dev libgmock-dev googletest python3
}
