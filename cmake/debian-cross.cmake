# Cross build with Debian's cross compilers and the target's libraries from multiarch
# (/usr/lib/<triple>); included by the toolchain files beside it, which set TARN_CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and TARN_CROSS_EMULATOR. Target programs run under qemu-user: ctest
# and gtest discovery through CMAKE_CROSSCOMPILING_EMULATOR, the programs the tests start
# through the same prefix (tests/support). scripts/cross.sh installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TARN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARN_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARN_CROSS_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_CROSS_EMULATOR})

# Only the target's libraries and CMake packages; programs (nm, pkg-config, sh) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TARN_CROSS_TRIPLE})
set(CMAKE_PREFIX_PATH /usr/lib/${TARN_CROSS_TRIPLE}/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TARN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
