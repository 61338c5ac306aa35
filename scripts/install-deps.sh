#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Installs only what is missing; run as root (or with sudo available).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make ccache lld
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  libgtest-dev libcpp-httplib-dev
  clang-format
  # the fuzz build (libFuzzer) and the lint check: clang 19 is the first clang
  # that compiles the <expected> of GCC 12's standard library
  clang-19 libclang-rt-19-dev clang-tidy-19
  # llvm-symbolizer-19: the sanitizers' reports name file and line through it
  llvm-19
  ca-certificates util-linux procps
  dpkg-dev file groff-base man-db openssl strace
  # readelf, lintian and hardening-check look over the Debian package
  binutils lintian devscripts
  # the Ansible collection's tests: the playbook on simulated nodes, and its lint
  ansible-core ansible-lint yamllint
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
