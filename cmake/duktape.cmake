# Duktape, the script engine, built from the amalgamated source that Debian's duktape-dev
# installs. duktape.c and duktape.h are copied into the build tree (never into the repository)
# and compiled as C++ with our duk_config.h wrapper (src/duktape/) first on the include path:
# it takes the packaged configuration and turns on the interrupt counter, the execution
# time-out check and C++ exceptions. The library reaches every target through qv_deps.
# duktape.c itself is never compiled on its own: src/duktape/qxdukinternal.cpp includes it.
set(QV_DUKTAPE_DIR /usr/share/duktape CACHE PATH "Directory of the amalgamated Duktape source (duktape.c, duktape.h, duk_config.h)")
foreach(file duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${QV_DUKTAPE_DIR}/${file})
    message(FATAL_ERROR "Duktape source ${QV_DUKTAPE_DIR}/${file} not found (Debian package duktape-dev)")
  endif()
endforeach()

# Copied at configure time (so every target sees the header before anything is built) and
# again whenever the packaged files change.
set(QV_DUKTAPE_BUILD_DIR ${CMAKE_BINARY_DIR}/duktape)
configure_file(${QV_DUKTAPE_DIR}/duktape.c ${QV_DUKTAPE_BUILD_DIR}/duktape.c COPYONLY)
configure_file(${QV_DUKTAPE_DIR}/duktape.h ${QV_DUKTAPE_BUILD_DIR}/duktape.h COPYONLY)

# One translation unit: the engine's source and our function that needs its internal types
# (src/duktape/qxdukinternal.cpp includes duktape.c).
add_library(qv_duktape STATIC ${CMAKE_SOURCE_DIR}/src/duktape/qxdukinternal.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/duktape/qxdukinternal.cpp PROPERTIES OBJECT_DEPENDS
  ${QV_DUKTAPE_BUILD_DIR}/duktape.c)
# The wrapper first: duktape.h includes "duk_config.h", and Debian also installs the plain one
# in /usr/include.
target_include_directories(qv_duktape BEFORE PUBLIC ${CMAKE_SOURCE_DIR}/src/duktape ${QV_DUKTAPE_BUILD_DIR})
target_compile_definitions(qv_duktape PUBLIC QV_DUKTAPE_PACKAGED_CONFIG="${QV_DUKTAPE_DIR}/duk_config.h")
# Third-party code: no warnings of ours.
target_compile_options(qv_duktape PRIVATE -w)
# The sanitizer tree checks our code: the engine is built as the other libraries we call are,
# without the sanitizers' instrumentation and optimised (its heap still comes from our
# allocation functions, so our own reads and writes of its memory stay checked).
if(QV_SANITIZE)
  target_compile_options(qv_duktape PRIVATE -fno-sanitize=all -O2)
endif()
target_link_libraries(qv_duktape PUBLIC m)

target_link_libraries(qv_deps INTERFACE qv_duktape)
