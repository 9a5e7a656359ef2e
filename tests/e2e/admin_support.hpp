#pragma once
// The admin listener of a running service: its port, read from the record it logs, and
// plain GETs against it.

#include "e2e_support.hpp"

#include <chrono>
#include <string>

namespace e2e {

/// The port of "Admin listener started" on the service's standard error; 0 when the
/// record did not come within `limit`.
int WaitForAdminPort(testlib::Process& proc,
                     std::chrono::milliseconds limit = std::chrono::seconds(15));

/// GET `path` on 127.0.0.1:`port`.
Response Get(int port, const std::string& path);

/// The value of the sample line that starts with `series` followed by a space ("name" or
/// "name{labels}"), or -1 when the exposition has no such line.
double SampleValue(const std::string& exposition, const std::string& series);

}  // namespace e2e
