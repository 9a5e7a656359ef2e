/*
 * Turns comma-separated host settings into one parameter set per connection try. The lists are
 * split and checked against each other first; unless they line up, the given parameters pass
 * through as a single attempt, so the result is never empty. Otherwise each attempt is a copy with
 * its per-host entries overwritten.
 */
#include "quiz_store/pg/host_attempts.hpp"

#include <string_view>

namespace quiz_store::pg {
namespace {

// Keeps empty items, so "a,,b" gives three and "a," two, for AnyEmpty to find; an empty value
// gives none.
std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> items;
  if (value.empty()) return items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

bool AnyEmpty(const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (item.empty()) return true;
  return false;
}

// A keyword and its value share an index, so both vectors must grow together.
void Set(ConnParams& params, std::string_view keyword, const std::string& value) {
  for (std::size_t i = 0; i < params.keywords.size(); ++i)
    if (params.keywords[i] == keyword) {
      params.values[i] = value;
      return;
    }
  params.keywords.emplace_back(keyword);
  params.values.push_back(value);
}

}  // namespace

std::vector<HostAttempt> HostAttempts(std::shared_ptr<const ConnParams> params) {
  const auto hosts = SplitList(Setting(*params, "host", "PGHOST"));
  const auto addrs = SplitList(Setting(*params, "hostaddr", "PGHOSTADDR"));
  const auto ports = SplitList(Setting(*params, "port", "PGPORT"));
  const std::size_t n = hosts.empty() ? addrs.size() : hosts.size();
  const bool split = n > 1 && !AnyEmpty(hosts) && !AnyEmpty(addrs) && !AnyEmpty(ports) &&
                     (addrs.empty() || addrs.size() == n) && ports.size() <= n &&
                     (ports.size() <= 1 || ports.size() == n);
  if (!split) return {HostAttempt{std::move(params), ""}};

  const std::string attrs = Setting(*params, "target_session_attrs", "PGTARGETSESSIONATTRS");
  std::vector<std::string> passes = {attrs};
  if (attrs == "prefer-standby") passes = {"standby", "any"};
  std::vector<HostAttempt> attempts;
  // Hosts a,b under prefer-standby give four attempts: a and b as standby, then a and b as any.
  for (const auto& pass : passes) {
    for (std::size_t i = 0; i < n; ++i) {
      ConnParams one = *params;
      if (!hosts.empty()) Set(one, "host", hosts[i]);
      if (!addrs.empty()) Set(one, "hostaddr", addrs[i]);
      // A single port serves every host and stays where it was set, in the copied parameters or
      // the environment.
      if (ports.size() == n) Set(one, "port", ports[i]);
      if (!pass.empty()) Set(one, "target_session_attrs", pass);
      std::string label = hosts.empty() ? addrs[i] : hosts[i];
      if (!ports.empty()) label += ":" + ports[ports.size() == n ? i : 0];
      attempts.push_back(
          HostAttempt{std::make_shared<const ConnParams>(std::move(one)), std::move(label)});
    }
  }
  return attempts;
}

}  // namespace quiz_store::pg
