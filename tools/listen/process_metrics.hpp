// The process_* families of the exporter itself, under the names, types
// and help texts that Prometheus' own clients give them, so that the usual
// dashboards and alerts for an exporter's process work on utilmon too.

#ifndef UTILMON_PROCESS_METRICS_HPP_
#define UTILMON_PROCESS_METRICS_HPP_

#include <prometheus/metric_family.h>

#include <vector>

#include "process_reading.hpp"

namespace utilmon {

// The families a reading has figures for, in a fixed order: a group the
// reading lacks is left out rather than served as 0. Never throws but
// std::bad_alloc.
std::vector<prometheus::MetricFamily> processFamilies(const ProcessReading& reading);

}  // namespace utilmon

#endif  // UTILMON_PROCESS_METRICS_HPP_
