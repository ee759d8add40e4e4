# Builds deckpost for 64-bit ARM Linux on an x86-64 Debian machine, with
# Debian's cross compiler (g++-aarch64-linux-gnu, libc6-dev-arm64-cross);
# its tests run under qemu-aarch64 (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# GoogleTest, built here for the target, is a C and C++ project.
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
# Programs are the build machine's; libraries, headers and packages only the
# target's, so that nothing of the host's is linked.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The test programs are linked against the target's shared C library,
# which qemu finds under -L.
find_program(DECKPOST_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DECKPOST_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
