# Shared by the scripts: the repository root, ccache, and a wrapper for sanitized runs.
QZ_TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# ccache when present, with its cache outside the clone.
qz_ccache_args() {
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qorvane-ccache}"
    echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}

# ASan and TSan can fail to start when vm.mmap_rnd_bits > 28: run them without address
# randomisation then.
qz_sanitizer_runner() {
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
  if [ "$bits" -gt 28 ]; then echo "setarch $(uname -m) -R"; fi
}
