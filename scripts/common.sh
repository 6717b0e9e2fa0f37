# Shared set-up of scripts/demo, scripts/test and scripts/sanitize: installs what is missing and
# nothing else, so a second run costs only the checks. Sourced, not run.

set -euo pipefail
# Functions run inside $(...) must stop at a failed step too (a failed pip install must not
# write the environment's package stamp).
shopt -s inherit_errexit

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
export DEBIAN_FRONTEND=noninteractive

# System libraries and tools of the build, the tests and the benchmarks.
APT_PACKAGES=(g++ cmake ninja-build pkg-config libspdlog-dev libfmt-dev libpolyclipping-dev
  libgtest-dev libbenchmark-dev libopencv-dev libpng-dev python3-venv)
# Python packages of every interpreter's environment; pinned where the 3.8 line needs it.
PIP_PACKAGES=("scikit-build-core>=0.10" "pybind11>=2.12" numpy pytest Pillow)
# The peers of bench/whole_run_bench.py, installed only by scripts/bench (pip picks their last
# releases for 3.8 by itself): the tests never need them.
BENCH_PIP_PACKAGES=(scikit-image opencv-python-headless)

log() { printf '\n==> %s\n' "$*"; }

# The formatter of scripts/format, installed only when that script runs.
FORMAT_PACKAGES=(clang-format)

# ensure_apt_packages [packages...]: installs those of the packages (APT_PACKAGES by default)
# that are missing.
ensure_apt_packages() {
  local wanted=("$@")
  ((${#wanted[@]})) || wanted=("${APT_PACKAGES[@]}")
  local missing=()
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    log "installing system packages: ${missing[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The interpreters to build the module for: CPython 3.8 (the target) where the machine has
# one, then the machine's default python3 when it is another version.
python_interpreters() {
  local py38="" candidate
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  command -v pyenv >/dev/null && pyenv_root="$(pyenv root)"
  for candidate in "$pyenv_root"/versions/3.8*/bin/python3 "$(command -v python3.8 || true)"; do
    if [[ -x "$candidate" ]] && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 8))' 2>/dev/null; then
      py38="$candidate"
      break
    fi
  done
  [[ -n "$py38" ]] && echo "$py38"
  local default
  default="$(command -v python3)"
  if [[ -z "$py38" ]] || [[ "$("$default" -c 'import sys; print(sys.version_info[:2])')" != "(3, 8)" ]]; then
    echo "$default"
  fi
}

# ensure_venv PYTHON -> prints the environment's directory, made and filled when needed.
ensure_venv() {
  local python="$1" version venv stamp wanted
  version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  venv="$ROOT/.venv-$version"
  stamp="$venv/.kelvora-packages"
  wanted="${PIP_PACKAGES[*]}"
  if [[ ! -x "$venv/bin/python" ]]; then
    log "creating the Python $version environment in $venv" >&2
    "$python" -m venv "$venv" >&2
  fi
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
    log "installing Python packages for $version" >&2
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    "$venv/bin/python" -m pip install -q "${PIP_PACKAGES[@]}" >&2
    echo "$wanted" >"$stamp"
  fi
  echo "$venv"
}

# install_module VENV: builds and installs _C_kelvora into the environment (incremental: the
# build tree is kept under build/).
install_module() {
  local venv="$1"
  log "building _C_kelvora for $("$venv/bin/python" --version)"
  (cd "$ROOT" && "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps .)
}

# build_cpp DIR [cmake options...]: configures and builds a C++ tree (incremental).
build_cpp() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -- -k 0
}
