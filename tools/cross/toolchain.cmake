# A cross build with zig's clang for the target ZIG_TARGET names in the
# environment (zig's form: aarch64-linux-gnu.2.17, x86_64-macos,
# x86_64-windows-gnu, ...), through the wrappers in tools/zig, which run the
# zig binary that ZIG names. zig brings each target's C and C++ libraries, so
# no system root is needed.
set(korvel_target "$ENV{ZIG_TARGET}")
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${korvel_target}")
if(korvel_target MATCHES "-linux")
  set(CMAKE_SYSTEM_NAME Linux)
elseif(korvel_target MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
elseif(korvel_target MATCHES "-windows")
  set(CMAKE_SYSTEM_NAME Windows)
else()
  message(FATAL_ERROR "no system known for the target '${korvel_target}'")
endif()

set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/../zig/c++")
set(CMAKE_AR "${CMAKE_CURRENT_LIST_DIR}/../zig/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${CMAKE_CURRENT_LIST_DIR}/../zig/ranlib" CACHE FILEPATH "")
# Nothing of this machine's libraries or headers belongs in the build.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
