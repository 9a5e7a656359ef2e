/*
 * Reads the admin port out of the process's log, sends GETs that ask for the connection to be
 * closed, and picks single samples out of metrics text.
 */
#include "admin_support.hpp"

#include "testlib/http_client.hpp"

#include <sstream>

namespace e2e {

int WaitForAdminPort(testlib::Process& proc, std::chrono::milliseconds limit) {
  constexpr std::string_view kMessage = "Admin listener started";
  if (!proc.WaitForStderr(std::string(kMessage), limit)) return 0;
  const std::string err = proc.Stderr();
  // The record's fields: {"address": "127.0.0.1:40123"}; the line may still be arriving.
  const auto at = err.find(kMessage);
  const auto field = err.find("\"address\"", at);
  if (field == std::string::npos) return 0;
  const auto close = err.find('"', err.find(':', err.find('"', field + 9) + 1));
  const auto colon = err.rfind(':', close);
  if (close == std::string::npos || colon == std::string::npos) return 0;
  return std::stoi(err.substr(colon + 1, close - colon - 1));
}

Response Get(int port, const std::string& path) {
  return SendRaw(port, testlib::BuildRequest("GET", path, {{"Connection", "close"}}));
}

double SampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // The space must follow at once, so that a name does not match a longer name or the same name
    // with labels.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

}  // namespace e2e
