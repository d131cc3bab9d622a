# Builds with zig's clang for glibc 2.17 (tools/zig-cc), so that the
# extension module carries the manylinux2014 tag: its libc++ is linked
# statically and its C library symbols are no newer than glibc 2.17.
# Third-party libraries are still the build machine's Debian packages:
# header-only {fmt} and CLI11, and the static archives of utf8proc and
# zlib, whose C library calls (malloc, memcpy, open, snprintf and their
# fortified forms) all predate glibc 2.17.
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../tools/zig-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../tools/zig-c++)

# zig reports its own include and library folders, not the multiarch
# folders Debian installs libraries to.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
# A shared libz.so.1 would have to travel inside the wheel.
set(ZLIB_USE_STATIC_LIBS ON)
