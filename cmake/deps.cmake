# Third-party libraries, all from Debian packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(QVDEP REQUIRED IMPORTED_TARGET
  nspr sqlite3 libmariadb libssh openssl libcurl libetpan netsnmp libcrypto++
  jsoncpp libpcre tinyxml2 zlib minizip ldap lber libsystemd)

add_library(qv_deps INTERFACE)
target_link_libraries(qv_deps INTERFACE PkgConfig::QVDEP Threads::Threads ${CMAKE_DL_LIBS})

find_package(GTest REQUIRED)
if(QV_BENCH)
  find_package(benchmark REQUIRED)
endif()
