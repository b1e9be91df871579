#!/usr/bin/env bash
# Cross-builds the kernels' tests and the byte tools for other processors, big-endian
# s390x and aarch64, and runs them under qemu-user: every test labelled `kernel`, then
# rlepack, rlexpand and evensift on a few inputs, whose output must match the native
# build's byte for byte.
#
#   tests/cross/run.sh [ARCH...]      (default: s390x aarch64)
#
#   NATIVE_BUILD_DIR   the native build to compare with (default build, the default
#                      preset's; its tools and make_input are built when missing)
#   CROSS_BUILD_ROOT   where the cross builds go (default build-cross)
#
# Needs Debian's g++-<triple> cross compilers, qemu-user (or qemu-user-static) and
# googletest, whose sources in /usr/src/googletest are built here for each target.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/support/quietly.sh  # build output shown only when the build fails

archs=("$@")
((${#archs[@]})) || archs=(s390x aarch64)
native=${NATIVE_BUILD_DIR:-build}
root=${CROSS_BUILD_ROOT:-build-cross}
jobs=$(nproc)
tools=(rlepack rlexpand evensift)

if [[ $native == build ]]; then
  [[ -f build/build.ninja ]] || quietly cmake --preset default
fi
quietly cmake --build "$native" --target "${tools[@]}" make_input

# The inputs: every benchmark kind across several blocks, and the small edges.
inputs=$root/inputs
rm -rf "$inputs"
mkdir -p "$inputs"
for kind in text runny image random zeros; do
  "$native/bench/make_input" "$kind" $((3 * 256 * 1024 + 4099)) >"$inputs/$kind"
done
: >"$inputs/empty"
printf 'x' >"$inputs/one"
printf 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab' >"$inputs/run_then_byte"
head -c 70000 "$inputs/image" >"$inputs/image_short"

# The native outputs everything is compared with.
for f in "$inputs"/*; do
  [[ $f == *.* ]] && continue
  "$native/bin/rlepack" <"$f" >"$f.Z"
  "$native/bin/evensift" <"$f" >"$f.sift"
  "$native/bin/rlexpand" <"$f.Z" | cmp -s - "$f" || { echo "native round trip fails on $f" >&2; exit 1; }
done

failed=0
for arch in "${archs[@]}"; do
  start=$SECONDS
  toolchain=$PWD/cmake/toolchain-$arch.cmake
  [[ -f $toolchain ]] || { echo "no toolchain file for $arch" >&2; exit 1; }
  dir=$root/$arch
  gtest=$dir/googletest
  echo "== $arch: googletest from /usr/src/googletest"
  quietly cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PWD/$gtest/install" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  quietly cmake --build "$gtest/build" -j "$jobs"
  quietly cmake --install "$gtest/build"

  echo "== $arch: kernel tests and byte tools"
  quietly cmake -S . -B "$dir/tools" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DTOOLS_WERROR=ON -DTOOLS_BENCH=OFF -DTOOLS_FUZZ=OFF \
    -DGTest_DIR="$PWD/$gtest/install/lib/cmake/GTest"
  quietly cmake --build "$dir/tools" -j "$jobs" --target kernel_tests "${tools[@]}"
  ctest --test-dir "$dir/tools" -L kernel -j "$jobs" --output-on-failure --no-tests=error ||
    failed=1

  # The emulator as the toolchain file runs the tests under it.
  triple=$(sed -n 's/^set(TOOLS_CROSS_TRIPLE \(.*\))$/\1/p' "$toolchain")
  qemu=$(command -v "qemu-$arch" || command -v "qemu-$arch-static")
  emulator=("$qemu" -L "/usr/$triple")
  bin=$dir/tools/bin
  mismatches=0 checked=0
  for f in "$inputs"/*; do
    [[ $f == *.* ]] && continue
    name=$(basename "$f")
    out=$dir/out
    "${emulator[@]}" "$bin/rlepack" <"$f" >"$out.Z" || { echo "$arch rlepack failed on $name"; mismatches=$((mismatches + 1)); }
    cmp -s "$out.Z" "$f.Z" || { echo "$arch rlepack differs from native on $name"; mismatches=$((mismatches + 1)); }
    "${emulator[@]}" "$bin/rlexpand" <"$f.Z" >"$out" || { echo "$arch rlexpand failed on $name"; mismatches=$((mismatches + 1)); }
    cmp -s "$out" "$f" || { echo "$arch rlexpand does not give back $name"; mismatches=$((mismatches + 1)); }
    "${emulator[@]}" "$bin/evensift" <"$f" >"$out.sift" || { echo "$arch evensift failed on $name"; mismatches=$((mismatches + 1)); }
    cmp -s "$out.sift" "$f.sift" || { echo "$arch evensift differs from native on $name"; mismatches=$((mismatches + 1)); }
    checked=$((checked + 1))
  done
  if ((mismatches)); then
    failed=1
    echo "== $arch: byte tools: $mismatches differences over $checked inputs"
  else
    echo "== $arch: byte tools: rlepack, rlexpand and evensift match the native build on $checked inputs"
  fi
  echo "== $arch took $((SECONDS - start)) s"
done
exit "$failed"
