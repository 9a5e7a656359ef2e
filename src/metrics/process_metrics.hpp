#pragma once
// The standard process_* metrics, read from /proc/self at each scrape.

namespace metrics {

class Registry;

/// Registers process_cpu_seconds_total, process_open_fds, process_max_fds,
/// process_virtual_memory_bytes, process_resident_memory_bytes and
/// process_start_time_seconds. A value that cannot be read is left out of the scrape.
void AddProcessMetrics(Registry& registry);

}  // namespace metrics
