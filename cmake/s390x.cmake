# 64-bit big-endian, standing in for big-endian MIPS (ath79), for which Debian has no libraries;
# plain char is unsigned here. The emulated CPU is the oldest model: with the newer ones glibc's
# vector UTF-16 converter lets a lone surrogate through under qemu's emulation of it.
set(TARN_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TARN_CROSS_EMULATOR qemu-s390x -cpu z900)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
