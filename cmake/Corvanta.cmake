# Shared build helpers: third-party targets and small functions that keep
# every folder's CMakeLists.txt short.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(YAJL REQUIRED IMPORTED_TARGET yajl)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
find_package(OpenSSL REQUIRED)
find_package(Boost REQUIRED)

# The Ceph client libraries: the module reads and writes disks of
# distributed pools through them.
find_library(RBD_LIBRARY rbd)
find_library(RADOS_LIBRARY rados)
if(NOT RBD_LIBRARY OR NOT RADOS_LIBRARY)
  message(FATAL_ERROR "librbd and librados are missing: run scripts/setup "
    "(Debian packages librbd-dev librados-dev)")
endif()
set(CORVANTA_HAVE_CEPH ON)

include(GoogleTest)

# Adds every immediate subdirectory of the current source dir that has a
# CMakeLists.txt.
function(corvanta_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# corvanta_gtest(NAME SOURCES... LIBS ...): one GoogleTest executable whose
# cases are discovered by ctest when tests run.
#
# LOCKS names resources that its cases take whole (ctest RESOURCE_LOCK): cases
# holding one never run at the same time, e.g. those whose simulators keep
# RBD images of fixed names in the shared Ceph cluster.
function(corvanta_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(locks)
  if(T_LOCKS)
    set(locks RESOURCE_LOCK "${T_LOCKS}")
  endif()
  # ENVIRONMENT goes last: its value is a list of its own.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ${locks}
    ENVIRONMENT "CORVANTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};CORVANTA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# corvanta_folder_lib(NAME KIND [RECURSE] [SOURCES file...] [EXCLUDE file...]
# DEPS ...): a library of KIND (STATIC or SHARED) from the .cpp files of the
# current folder (and its subfolders with RECURSE). SOURCES names the files
# instead (relative to the folder); EXCLUDE leaves files out of the folder's,
# for a folder that holds more than one library.
function(corvanta_folder_lib name kind)
  cmake_parse_arguments(C "RECURSE" "" "SOURCES;EXCLUDE;DEPS" ${ARGN})
  if(C_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corvanta_folder_lib(${name}): unknown arguments ${C_UNPARSED_ARGUMENTS}")
  endif()
  if(C_SOURCES)
    list(TRANSFORM C_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE src)
  elseif(C_RECURSE)
    file(GLOB_RECURSE src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(file ${C_EXCLUDE})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "corvanta_folder_lib(${name}): no file ${file} to exclude")
    endif()
    list(REMOVE_ITEM src ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  add_library(${name} ${kind} ${src})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${C_DEPS})
endfunction()

# cnware_component(NAME [RECURSE] [SOURCES ...] [EXCLUDE ...] DEPS ...): one
# static, position-independent library of the module. DEPS names every library
# its code uses (nothing is left to link order); libcnware.so links the
# components its exported factories need, and they bring their own DEPS.
function(cnware_component name)
  corvanta_folder_lib(${name} STATIC ${ARGN})
endfunction()

# corvanta_host_lib(NAME [RECURSE] DEPS ...): one shared library of the host.
function(corvanta_host_lib name)
  corvanta_folder_lib(${name} SHARED ${ARGN})
endfunction()
