# Sourced by the fuzz scripts: makes sure clang and its libFuzzer runtime are there,
# installing them with apt-get (as root or through sudo) when they are not.
#   ensure_libfuzzer NAME WORK_DIR CXX
# NAME prefixes the messages; WORK_DIR takes a probe program; CXX is the compiler.

ensure_libfuzzer() {
  local name="$1" work="$2" cxx="$3"
  as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
      echo "$name: need root to run: $*" >&2; return 1; fi
  }
  # A libFuzzer program links only when clang and its fuzzer runtime are both there.
  fuzzer_works() {
    command -v "$cxx" >/dev/null 2>&1 || return 1
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
      > "$work/probe.cpp"
    "$cxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" >/dev/null 2>&1
  }
  if ! fuzzer_works; then
    echo "$name: clang's libFuzzer runtime is missing; installing it"
    local packages=()
    command -v "$cxx" >/dev/null 2>&1 || packages+=(clang)
    as_root apt-get update -q
    if [ ${#packages[@]} -gt 0 ]; then
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${packages[@]}"
    fi
    local major
    major="$("$cxx" -dumpversion | cut -d. -f1)"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "libclang-rt-${major}-dev"
    fuzzer_works || { echo "$name: $cxx still cannot link -fsanitize=fuzzer" >&2; return 1; }
  fi
  rm -f "$work/probe.cpp" "$work/probe"
}
