# utilmon --listen's server: a module (utilmon-listen.so) that utilmon
# loads only for --listen, on Boost.Beast/Asio, OpenSSL, yaml-cpp, libcrypt
# and zlib, with the collector library and prometheus-cpp core's text
# serializer. Included from tools/CMakeLists.txt; sets UTILMON_HAVE_LISTEN.
set(UTILMON_HAVE_LISTEN FALSE)
if(NOT TARGET UtilizationMonitor::prometheus)
  return()
endif()
find_package(OpenSSL 3)
find_package(yaml-cpp CONFIG QUIET)
find_package(ZLIB QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBCRYPT QUIET IMPORTED_TARGET libcrypt)
endif()
if(NOT (OpenSSL_FOUND AND TARGET yaml-cpp AND TARGET PkgConfig::LIBCRYPT AND TARGET ZLIB::ZLIB
        AND EXISTS ${Boost_INCLUDE_DIRS}/boost/beast.hpp))
  if(UTILIZATION_MONITOR_PROMETHEUS STREQUAL "ON")
    message(FATAL_ERROR "utilmon --listen needs Boost.Beast, OpenSSL 3, yaml-cpp, libcrypt and zlib "
      "(Debian: libboost-dev, libssl-dev, libyaml-cpp-dev, libcrypt-dev, zlib1g-dev)")
  endif()
  message(STATUS "utilmon --listen: Boost.Beast, OpenSSL 3, yaml-cpp, libcrypt or zlib missing; left out")
  return()
endif()
set(UTILMON_HAVE_LISTEN TRUE)

# The server's parts, for the module and for their tests.
add_library(utilmon_server STATIC
  http_server.cpp web_config.cpp basic_auth.cpp client_source.cpp password_checks.cpp
  rate_limits.cpp tls_context.cpp gzip.cpp landing_page.cpp)
target_include_directories(utilmon_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(utilmon_server PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto
  yaml-cpp PkgConfig::LIBCRYPT ZLIB::ZLIB Threads::Threads)
# Asio keeps its per-thread state in pthread keys, not in a TLS segment:
# the module is dlopen()ed, and dynamic TLS costs a lookup per access and
# trips LeakSanitizer (GCC 12) when it scans the threads at exit.
target_compile_definitions(utilmon_server PUBLIC BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
set_target_properties(utilmon_server PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_features(utilmon_server PUBLIC cxx_std_14)
target_compile_options(utilmon_server PRIVATE ${UTILIZATION_MONITOR_WARNINGS})

# The module lies in LIBDIR/utilmon, beside the core library, installed and
# in the build tree alike: utilmon looks for it next to the core library it
# loaded (listen_loader.cpp).
set(UTILMON_LISTEN_DIR ${CMAKE_INSTALL_LIBDIR}/utilmon)
get_target_property(utilmon_core_dir utilization_monitor LIBRARY_OUTPUT_DIRECTORY)
if(NOT utilmon_core_dir)
  set(utilmon_core_dir ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
endif()
if(NOT utilmon_core_dir)
  set(utilmon_core_dir ${PROJECT_BINARY_DIR})
endif()
# The exporter's own process_* families: the /proc reading and the
# families made from it, for the module and for their tests.
add_library(utilmon_process_metrics STATIC process_reading.cpp process_metrics.cpp)
target_include_directories(utilmon_process_metrics PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(utilmon_process_metrics PUBLIC prometheus-cpp::core)
set_target_properties(utilmon_process_metrics PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_features(utilmon_process_metrics PUBLIC cxx_std_14)
target_compile_options(utilmon_process_metrics PRIVATE ${UTILIZATION_MONITOR_WARNINGS})

add_library(utilmon_listen MODULE listen.cpp)
target_link_libraries(utilmon_listen PRIVATE utilmon_server utilmon_process_metrics
  UtilizationMonitor::prometheus)
target_compile_definitions(utilmon_listen PRIVATE UTILMON_VERSION="${PROJECT_VERSION}")
target_compile_options(utilmon_listen PRIVATE ${UTILIZATION_MONITOR_WARNINGS})
set_target_properties(utilmon_listen PROPERTIES
  PREFIX "" OUTPUT_NAME utilmon-listen
  LIBRARY_OUTPUT_DIRECTORY ${utilmon_core_dir}/utilmon
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  # The same in both trees, so nothing is rewritten (and padded with an
  # empty element, the working directory) at install.
  INSTALL_RPATH "$ORIGIN/.." BUILD_WITH_INSTALL_RPATH ON)
target_link_options(utilmon_listen PRIVATE -Wl,--as-needed)
if(UTILIZATION_MONITOR_INSTALL)
  install(TARGETS utilmon_listen LIBRARY DESTINATION ${UTILMON_LISTEN_DIR} COMPONENT tools)
endif()

# What utilmon (and the tests' host) link to find and open the module.
add_library(utilmon_listen_loader STATIC listen_loader.cpp)
target_include_directories(utilmon_listen_loader PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(utilmon_listen_loader PUBLIC UtilizationMonitor::utilization_monitor
  PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(utilmon_listen_loader PRIVATE
  UTILMON_CORE_SONAME="$<TARGET_SONAME_FILE_NAME:utilization_monitor>")
target_compile_options(utilmon_listen_loader PRIVATE ${UTILIZATION_MONITOR_WARNINGS})
add_dependencies(utilmon_listen_loader utilmon_listen)
