# Shared part of the mingw-w64 toolchain files; charcount_mingw_triplet names
# the target.
find_program(CMAKE_C_COMPILER NAMES ${charcount_mingw_triplet}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${charcount_mingw_triplet}-g++ REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${charcount_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's own runtime (libgcc, libstdc++, winpthread) into the
# program, so that it needs only the DLLs Windows ships (KERNEL32, msvcrt,
# WS2_32).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
