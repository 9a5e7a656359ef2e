#pragma once
// The connection attempts of a connection string, one host at a time, so that the pool
// can bound each host's attempt by connect_timeout and go on to the next, as libpq does
// for its blocking connects (its non-blocking ones know no timeout at all).

#include "quiz_store/pg/conn_params.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quiz_store::pg {

struct HostAttempt {
  /// The parameters of this attempt: all of the string's, with a single host (and its
  /// hostaddr and port).
  std::shared_ptr<const ConnParams> params;
  /// "host:port" for failure texts; empty for a string of one host.
  std::string label;
};

/// The attempts, in the order libpq makes them: each host of a list in turn (host,
/// hostaddr and port lists from the string, else from PGHOST, PGHOSTADDR and PGPORT).
/// target_session_attrs=prefer-standby becomes two passes over the hosts, the first
/// asking for a standby and the second taking any server; every other value is checked
/// by libpq on each host alone, which is what it checks on each host of a list. A string
/// of one host, or lists libpq would refuse or that leave an entry empty (libpq's
/// default then applies), give one attempt with the parameters unchanged.
std::vector<HostAttempt> HostAttempts(std::shared_ptr<const ConnParams> params);

}  // namespace quiz_store::pg
