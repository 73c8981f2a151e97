#!/usr/bin/env bash
# Installs the Debian packages the project builds with. Does nothing when all
# are present; refreshes the package lists only before installing something.
# Usage: scripts/install-deps.sh [--fuzz]   (--fuzz adds clang-19 and libFuzzer)
set -euo pipefail

packages=(cmake g++ ninja-build pkg-config zstd libzstd-dev libfmt-dev libspdlog-dev
          libcli11-dev nlohmann-json3-dev libxxhash-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcurl4-openssl-dev
          libmicrohttpd-dev  # kdr serve's HTTP server
          wrk  # make bench: kdr serve under load, beside nginx
          nginx-light  # the tests of reading archives over HTTP serve them with it
          python3 python3-pytest libpng-dev zlib1g-dev
          python3-setuptools python3-pip python3-venv  # installing the Python package (pip, in a venv)
          python3-pil  # the second decoder the texture tests compare with
          chromium chromium-driver python3-selenium  # the viewer's test in a real browser
          nodejs npm  # the JavaScript reader (web/reader) and its tests
          libzip-dev libsqlite3-dev libarchive-dev  # the peers benchmark only
          unzip sqlite3 time  # the scale benchmark's peers, and its peak memory figures
          zsync xdelta3 bsdiff)  # peers the update benchmarks compare with
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

# The JavaScript reader's dependencies, exactly as its lockfile names them:
# installed again only when the lockfile is newer than what is installed.
install_js_deps() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/web/reader"
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ]]; then
    echo "install-deps: npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
}

missing=()
for p in "${packages[@]}"; do
  # A Node installed otherwise may bundle npm in its one package: the commands decide.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  install_js_deps
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_js_deps
