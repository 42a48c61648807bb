# Shared helpers for the project's CMake files.

if(PELM_BUILD_TESTS)
  if(PELM_WINDOWS)
    # The cross build compiles GoogleTest from the Debian sources.
    if(NOT TARGET gtest)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

# pelm_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e [TIMEOUT s] [NO_DISCOVER]
#           [RESOURCE_LOCK name] [PROCESSORS n])
# One GoogleTest executable; its cases are registered with CTest under the given labels. Cases
# that hold the same resource lock never run at the same time. PROCESSORS tells `ctest -j` how
# many of its slots one case takes, for cases that keep several cores busy (a web view and its
# web and network processes), so that it does not start more of them than the machine carries.
function(pelm_test)
  cmake_parse_arguments(T "NO_DISCOVER" "NAME;TIMEOUT;RESOURCE_LOCK;PROCESSORS" "SOURCES;LIBS;LABELS"
                        ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(PELM_SANITIZE_THREAD)
    # A bound far above any run stays so: the thread sanitizer slows code several times over.
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set(_props)
  if(T_RESOURCE_LOCK)
    set(_props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_PROCESSORS)
    list(APPEND _props PROCESSORS ${T_PROCESSORS})
  endif()
  if(T_NO_DISCOVER)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_props})
  else()
    # Under the cross build the cases are listed at test time, through Wine, not while building.
    if(PELM_WINDOWS)
      set(_mode PRE_TEST)
    else()
      set(_mode POST_BUILD)
    endif()
    gtest_discover_tests(${T_NAME}
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${_props}
      DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${_mode})
  endif()
endfunction()
