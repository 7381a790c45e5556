# One library per source folder: STATIC once the folder holds a source file,
# INTERFACE until then. Sources are picked up by glob so that adding a file
# needs no edit here.
set(QV_STATIC_LIBS "")
set(QV_INTERFACE_LIBS "")

# In the sanitizer tree (a Debug build) the libraries are optimised lightly: instrumented code
# at -O0 runs the CPU-bound tests (dictionary, script engine, password hashing) ten to a
# hundred times slower than the plain tree; -O1 is what the sanitizers' own documentation
# suggests. Test sources stay at -O0.
function(qv_sanitized_speed target)
  if(QV_SANITIZE)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

function(qv_folder_library folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  # The test hooks are built in two forms of their own (CMakeLists.txt).
  list(FILTER srcs EXCLUDE REGEX "/service/testhooks\\.cpp$")
  set(target qv_${folder})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    if(QV_FUZZ)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    qv_sanitized_speed(${target})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC qv_deps)
    target_compile_definitions(${target} PUBLIC QV_VERSION="${PROJECT_VERSION}")
    set(QV_STATIC_LIBS ${QV_STATIC_LIBS} ${target} PARENT_SCOPE)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE qv_deps)
    target_compile_definitions(${target} INTERFACE QV_VERSION="${PROJECT_VERSION}")
    set(QV_INTERFACE_LIBS ${QV_INTERFACE_LIBS} ${target} PARENT_SCOPE)
  endif()
endfunction()

# Link every folder library as one rescanned group so folders may call each other, and the
# test hooks: read with TEST_HOOKS (test programs, qorval-test), never read without.
function(qv_link_all target)
  cmake_parse_arguments(ARG "TEST_HOOKS" "" "" ${ARGN})
  list(JOIN QV_STATIC_LIBS "," group)
  if(QV_STATIC_LIBS)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${group}>")
  endif()
  if(ARG_TEST_HOOKS)
    target_link_libraries(${target} PRIVATE qv_testhooks)
  else()
    target_link_libraries(${target} PRIVATE qv_no_testhooks)
  endif()
  target_link_libraries(${target} PRIVATE ${QV_INTERFACE_LIBS} qv_deps)
  if(QV_SANITIZE)
    # The sanitizer runtime's own settings for this tree (an object of the program itself: the
    # runtime's weak reference would not pull it from a library).
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common/sanitizeroptions.cpp)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${target} PRIVATE QV_VERSION="${PROJECT_VERSION}")
endfunction()

# The paths of this tree for the test and benchmark programs (tests/common/buildpaths.h).
function(qv_build_paths)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/buildpaths.cpp.in ${CMAKE_BINARY_DIR}/generated/buildpaths.cpp.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/buildpaths.cpp INPUT ${CMAKE_BINARY_DIR}/generated/buildpaths.cpp.in)
  add_library(qv_buildpaths STATIC ${CMAKE_BINARY_DIR}/generated/buildpaths.cpp)
endfunction()

# The sanitizer tree's test sources leave UndefinedBehaviorSanitizer's checks out of the code
# they instantiate from the system's headers (cmake/ubsan-system-headers.txt says why). The list
# is named relative to the build folder, where every compile runs, and its digest is a definition
# of the compile: ccache hashes neither the list's contents nor an absolute path rebased, so a
# clone in another folder still reuses the compilations and a changed list still compiles anew.
set(QV_UBSAN_IGNORELIST ${CMAKE_SOURCE_DIR}/cmake/ubsan-system-headers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_UBSAN_IGNORELIST})
file(RELATIVE_PATH QV_UBSAN_IGNORELIST_NAME ${CMAKE_BINARY_DIR} ${QV_UBSAN_IGNORELIST})
file(MD5 ${QV_UBSAN_IGNORELIST} QV_UBSAN_IGNORELIST_MD5)

# How every test source is compiled: without optimisation (they spend their time on peers and
# on the libraries under test, optimised as shipped, and -O0 compiles them about four times
# faster), and in the sanitizer tree with the list above.
function(qv_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0)
  if(QV_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize-ignorelist=${QV_UBSAN_IGNORELIST_NAME})
    target_compile_definitions(${target} PRIVATE QV_UBSAN_IGNORELIST_MD5=${QV_UBSAN_IGNORELIST_MD5})
  endif()
endfunction()

# The test programs' one entry (tests/common/test_main.cpp), compiled once for all of them.
function(qv_test_main)
  add_library(qv_test_main OBJECT ${CMAKE_SOURCE_DIR}/tests/common/test_main.cpp)
  target_include_directories(qv_test_main PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qv_test_main PRIVATE GTest::gtest)
  qv_test_compile_options(qv_test_main)
endfunction()

# The sanitizer tree's test sources read GoogleTest and GoogleMock from one precompiled header
# with their templates instantiated once: that parsing and instantiating was about a fifth of
# each test source's compile. The header is precompiled from the system's own file, not a copy
# in this tree, so the precompiled file holds no path of the tree and a clone in another folder
# still reuses every test compilation from ccache (the launcher's sloppiness in CMakeLists.txt
# allows precompiled headers).
function(qv_test_pch)
  if(NOT (QV_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  find_file(QV_GMOCK_HEADER gmock/gmock.h REQUIRED)
  set_source_files_properties(${QV_GMOCK_HEADER} PROPERTIES LANGUAGE CXX)
  add_library(qv_test_pch OBJECT ${QV_GMOCK_HEADER})
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest GTest::gmock)
  qv_test_compile_options(qv_test_pch)
  # Compiled as the test programs are (position-independent executables), or clang refuses it.
  target_compile_options(qv_test_pch PRIVATE -x c++-header -fPIE -fpch-instantiate-templates -Xclang -fno-pch-timestamp)
  # Where the build writes it (the object of a source outside the tree keeps its whole path).
  set_property(GLOBAL PROPERTY QV_TEST_PCH ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/qv_test_pch.dir${QV_GMOCK_HEADER}.o)
endfunction()

# A GoogleTest program of the given sources and the common entry, linked with every library.
function(qv_test_executable target)
  add_executable(${target} ${ARGN} $<TARGET_OBJECTS:qv_test_main>)
  qv_link_all(${target} TEST_HOOKS)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock qv_buildpaths)
  qv_test_compile_options(${target})
  add_dependencies(${target} qorval qorval-test)
  get_property(pch GLOBAL PROPERTY QV_TEST_PCH)
  if(pch)
    target_compile_options(${target} PRIVATE -include-pch ${pch})
    # Each source waits for the header (a target dependency orders only the link), the
    # sanitizer settings qv_link_all adds to the program among them.
    set_property(SOURCE ${ARGN} ${CMAKE_SOURCE_DIR}/tests/common/sanitizeroptions.cpp APPEND PROPERTY
                 OBJECT_DEPENDS ${pch})
  endif()
endfunction()

# The measured seconds of a program's suites (tests/suite-costs.txt) as a list of
# "suite:seconds"; ctest starts the longest first.
function(qv_suite_costs program out)
  set(file ${CMAKE_SOURCE_DIR}/tests/suite-costs.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines REGEX "^${program} [^ ]+ [0-9]+$")
  list(TRANSFORM lines REPLACE "^${program} ([^ ]+) ([0-9]+)$" "\\1:\\2")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

# A GoogleTest executable from every source of tests/<folder>. Its main
# (tests/common/test_main.cpp, qv_test_main) fixes TZ=UTC and the C locale for every case.
function(qv_test_folder folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  set(target test_${folder})
  qv_test_executable(${target} ${srcs})
  set(label ${folder})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  if(QV_TEST_PER_SUITE)
    # One ctest test per suite (cmake/gtestsuites.cmake), listed after each link.
    set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D CTEST_FILE=${ctest_file}
        -D LABEL=${label} -D TESTENV=${QV_TESTENV_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/gtestsuites.cmake
      BYPRODUCTS ${ctest_file}
      VERBATIM)
    # The longest suites start first (tests/suite-costs.txt).
    qv_suite_costs(${target} suite_costs)
    set(costs "")
    foreach(entry IN LISTS suite_costs)
      string(REGEX MATCH "^([^:]+):([0-9]+)$" entry "${entry}")
      string(APPEND costs "  set_tests_properties([==[${CMAKE_MATCH_1}]==] PROPERTIES COST ${CMAKE_MATCH_2})\n")
    endforeach()
    file(WRITE ${include_file}
      "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n${costs}"
      "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77 ENVIRONMENT QV_TESTENV_DIR=${QV_TESTENV_DIR})
  endif()
endfunction()
