# Libraries of the Windows cross builds. Debian has no mingw packages of
# Boost or OpenSSL: scripts/windows-deps.sh builds OpenSSL's static libraries
# from Debian's source package and links Debian's Boost headers into
# PORTLARK_DEPS_DIR/include; Boost.JSON is compiled here from those headers,
# and GoogleTest from the sources of Debian's googletest package.
set(PORTLARK_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH "What scripts/windows-deps.sh made")
if(NOT EXISTS "${PORTLARK_DEPS_DIR}/lib/libssl.a")
  message(FATAL_ERROR "No OpenSSL in ${PORTLARK_DEPS_DIR}: run scripts/windows-deps.sh first (make windows does)")
endif()

# Windows 10 and later; everything static, so the program needs only the
# system's own DLLs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio picks its thread class when its config is first read: POSIX threads
# when winpthreads' <pthread.h> came before (the standard library's <mutex>
# brings it), Win32 threads otherwise, so sources that include Asio first
# (the precompiled header's) and the rest disagreed. The io_context's timer
# thread was then started as one and joined as the other: the join waited
# on, and closed, whatever handle the pthread number happened to name
# (stdout, or one that never signals). One choice for every source.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS)
# GCC's interprocedural register allocation (-fipa-ra, on from -O2) lets a
# caller keep values in registers that the callee, as compiled beside it,
# leaves alone. For PE objects it does so across calls to template
# functions too, of which every object has a copy and the linker keeps the
# first one's: a copy compiled at another level (the tests' -O0) or inlined
# otherwise clobbers them. Beast's write path called the tests' -O0 copy of
# a buffer iterator's == and then used the iterator's address it had left in
# rcx. ELF objects' copies are weak, never assumed so: Linux is spared.
add_compile_options(-fno-ipa-ra)
add_link_options(-static)
# mingw's GCC 12 sees overlapping, oversized or out-of-bounds copies inside
# libstdc++'s own string code wherever a literal is prepended to a string
# ("[" + s): GCC's bug 105329, fixed in GCC 13. The Linux builds, which
# compile the same sources with these checks on, do not report them.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)
endif()

add_library(portlark_boost_headers INTERFACE)
target_include_directories(portlark_boost_headers SYSTEM INTERFACE "${PORTLARK_DEPS_DIR}/include")
target_compile_definitions(portlark_boost_headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(portlark_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS portlark_boost_headers)

add_library(portlark_boost_json STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_json.cpp")
target_link_libraries(portlark_boost_json PUBLIC portlark_boost_headers)
add_library(Boost::json ALIAS portlark_boost_json)

add_library(portlark_openssl_crypto STATIC IMPORTED)
set_target_properties(portlark_openssl_crypto PROPERTIES
  IMPORTED_LOCATION "${PORTLARK_DEPS_DIR}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${PORTLARK_DEPS_DIR}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
add_library(portlark_openssl_ssl STATIC IMPORTED)
set_target_properties(portlark_openssl_ssl PROPERTIES
  IMPORTED_LOCATION "${PORTLARK_DEPS_DIR}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES portlark_openssl_crypto)
add_library(OpenSSL::Crypto ALIAS portlark_openssl_crypto)
add_library(OpenSSL::SSL ALIAS portlark_openssl_ssl)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(PORTLARK_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

  # Every Wine run of this build shares one prefix inside the build folder.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(wine_arch win64)
  else()
    set(wine_arch win32)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/wine/run.sh;${wine_arch};${CMAKE_BINARY_DIR}/wine")
endif()
