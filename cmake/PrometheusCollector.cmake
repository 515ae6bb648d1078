# The optional Prometheus collector library, on prometheus-cpp's core. The
# core library must not gain anything from it: it links the core, never the
# other way round, and it has its own exported targets file and .pc.
#
#   UTILIZATION_MONITOR_PROMETHEUS=AUTO  built when prometheus-cpp is found
#                                  ON    prometheus-cpp required
#                                  OFF   left out
#
# AUTO by default at the top level; OFF in a parent's add_subdirectory(),
# which gets the core library alone unless it asks for more (a cache entry
# or, as with the options, a plain variable set before add_subdirectory).
if(NOT DEFINED UTILIZATION_MONITOR_PROMETHEUS)
  if(UTILIZATION_MONITOR_TOP_LEVEL)
    set(_um_prometheus_default AUTO)
  else()
    set(_um_prometheus_default OFF)
  endif()
  set(UTILIZATION_MONITOR_PROMETHEUS ${_um_prometheus_default} CACHE STRING
    "Build the Prometheus collector library (AUTO, ON or OFF)")
  set_property(CACHE UTILIZATION_MONITOR_PROMETHEUS PROPERTY STRINGS AUTO ON OFF)
  unset(_um_prometheus_default)
endif()

set(UTILIZATION_MONITOR_PROMETHEUS_VERSION 1.0.0)
set(UTILIZATION_MONITOR_PROMETHEUS_SOVERSION 1)

if(UTILIZATION_MONITOR_PROMETHEUS STREQUAL "OFF")
  message(STATUS "Prometheus collector: off")
  return()
endif()

if(UTILIZATION_MONITOR_PROMETHEUS STREQUAL "ON")
  find_package(prometheus-cpp CONFIG REQUIRED)
else()
  find_package(prometheus-cpp CONFIG QUIET)
  if(NOT prometheus-cpp_FOUND)
    message(STATUS "Prometheus collector: prometheus-cpp not found (Debian: prometheus-cpp-dev); skipping")
    return()
  endif()
endif()
message(STATUS "Prometheus collector: on")

add_library(utilization_monitor_prometheus ${UTILIZATION_MONITOR_LIBRARY_TYPE}
  ${PROJECT_SOURCE_DIR}/src/prometheus/utilization_monitor_prometheus.cpp)
add_library(UtilizationMonitor::prometheus ALIAS utilization_monitor_prometheus)
# Public: the header derives from prometheus::Collectable and names the core
# class, whose include directory and language level it takes on. Only core:
# the exposer (pull) is the program's choice.
target_link_libraries(utilization_monitor_prometheus
  PUBLIC utilization_monitor prometheus-cpp::core)
set_target_properties(utilization_monitor_prometheus PROPERTIES
  EXPORT_NAME prometheus
  VERSION ${UTILIZATION_MONITOR_PROMETHEUS_VERSION}
  SOVERSION ${UTILIZATION_MONITOR_PROMETHEUS_SOVERSION}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  # No RUNPATH in either tree: the core library it needs lies beside it and
  # is loaded by whoever loads this one. A build-tree RUNPATH would be
  # padded with an empty element (the working directory) for the install's
  # rewrite.
  BUILD_WITH_INSTALL_RPATH ON
  POSITION_INDEPENDENT_CODE ON)
target_compile_options(utilization_monitor_prometheus PRIVATE ${UTILIZATION_MONITOR_WARNINGS})
# utilization_monitor_build_info's version: the release both libraries come
# from.
target_compile_definitions(utilization_monitor_prometheus PRIVATE
  UTILIZATION_MONITOR_BUILD_VERSION="${PROJECT_VERSION}")

if(UTILIZATION_MONITOR_INSTALL)
  # Components of their own, so that the add-on's runtime library and its
  # development files install (and package) apart from the core's.
  install(TARGETS utilization_monitor_prometheus
    EXPORT UtilizationMonitorPrometheusTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT prometheus_library
      NAMELINK_COMPONENT prometheus_development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT prometheus_development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/utilization_monitor_prometheus.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT prometheus_development)
  # Read by UtilizationMonitorConfig.cmake only when the component is asked
  # for; its presence is what says the component was built.
  install(EXPORT UtilizationMonitorPrometheusTargets
    NAMESPACE UtilizationMonitor::
    DESTINATION ${UTILIZATION_MONITOR_CMAKE_DIR} COMPONENT prometheus_development)
  export(EXPORT UtilizationMonitorPrometheusTargets NAMESPACE UtilizationMonitor::
    FILE ${PROJECT_BINARY_DIR}/UtilizationMonitorPrometheusTargets.cmake)

  configure_file(${PROJECT_SOURCE_DIR}/cmake/utilization_monitor_prometheus.pc.in
    ${PROJECT_BINARY_DIR}/utilization_monitor_prometheus.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/utilization_monitor_prometheus.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT prometheus_development)
endif()
