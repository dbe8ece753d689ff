# 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu), linking against the
# arm64 builds of the platform libraries (android-lib*-dev:arm64) and running programs, tests
# included, under user-mode qemu (qemu-user-static). scripts/test-arm64 installs all of it.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# ctest then runs every test binary through qemu (CMAKE_CROSSCOMPILING_EMULATOR). Tests that
# start arm64 programs themselves need qemu's binfmt_misc entry, and the install test needs the
# environment that scripts/test-arm64 sets up for ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ALS_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ALS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ALS_CROSS_TRIPLET}-g++)
# Platform.cmake finds the platform libraries under /usr/lib/<this>/android.
set(CMAKE_LIBRARY_ARCHITECTURE ${ALS_CROSS_TRIPLET})
# Tests that inspect the built objects get the cross binutils, not the host's.
find_program(CMAKE_NM ${ALS_CROSS_TRIPLET}-nm)
find_program(CMAKE_OBJDUMP ${ALS_CROSS_TRIPLET}-objdump)
find_program(CMAKE_READELF ${ALS_CROSS_TRIPLET}-readelf)

# The arm64 libbacktrace (pulled in by libutils) needs 7z.so from p7zip-full, which it looks
# for in /usr/lib/p7zip. That folder holds the host's 7z.so, and p7zip-full:arm64 cannot be
# installed beside the host's package, so the arm64 copy is unpacked into the build folder
# and handed to the linker (to check libbacktrace's references) and to the emulated programs.
# A project that a test configures with this toolchain (a consumer of the installed library)
# has a build folder of its own; the environment points it at the same 7z.so.
if(DEFINED ENV{ALS_ARM64_7Z_DIR})
    set(_als_7z_dir "$ENV{ALS_ARM64_7Z_DIR}")
else()
    set(_als_7z_dir "${CMAKE_BINARY_DIR}/p7zip/usr/lib/p7zip")
endif()
set(ALS_ARM64_7Z_DIR "${_als_7z_dir}" CACHE PATH "Folder holding the arm64 7z.so")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ALS_ARM64_7Z_DIR}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ALS_ARM64_7Z_DIR}")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(ALS_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
    if(ALS_QEMU_AARCH64)
        # LD_LIBRARY_PATH is searched before libbacktrace's own runpath, so the arm64 7z.so
        # wins over the host's; -E sets it for the emulated program only. The loader and the
        # C/C++ runtime are libc6:arm64's and libstdc++6:arm64's at their multiarch places
        # (the :arm64 packages bring them), one glibc build in the process. No -L sysroot:
        # qemu then looks up every absolute path in the sysroot first, and "/" is there, so a
        # program that opens "/" and walks down from it (the daemon's socket folder) lands in
        # the sysroot. ALS_EMULATOR tells a test it runs emulated.
        set(CMAKE_CROSSCOMPILING_EMULATOR
            "${ALS_QEMU_AARCH64}"
            "-E;LD_LIBRARY_PATH=${ALS_ARM64_7Z_DIR}"
            "-E;ALS_EMULATOR=qemu-aarch64")
    endif()
endif()

get_property(_als_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _als_in_try_compile)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(WARNING "No qemu-aarch64-static found: the tests will build but cannot run "
            "(apt-get install qemu-user-static)")
    endif()
    if(NOT EXISTS "${ALS_ARM64_7Z_DIR}/7z.so")
        message(WARNING "No arm64 7z.so in ${ALS_ARM64_7Z_DIR}: linking against libutils and "
            "running the tests will fail. scripts/test-arm64 unpacks it there from "
            "p7zip-full:arm64 (apt-get download, dpkg -x).")
    endif()
endif()
