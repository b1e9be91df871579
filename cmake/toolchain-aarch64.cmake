# Cross build for 64-bit Arm (Debian's g++-aarch64-linux-gnu, run by qemu-aarch64).
set(TOOLS_CROSS_ARCH aarch64)
set(TOOLS_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
