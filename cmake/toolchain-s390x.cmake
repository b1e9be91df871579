# Cross build for 64-bit IBM Z, big-endian (Debian's g++-s390x-linux-gnu, run by qemu-s390x).
set(TOOLS_CROSS_ARCH s390x)
set(TOOLS_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
