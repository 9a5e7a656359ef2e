#pragma once
// DAL: the quiz store's connection pool and the repositories built over it.

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"

#include <memory>
#include <string_view>

namespace repository::quiz {
class QuizRepository;
}

namespace dal {

class DAL {
 public:
  /// Opens the pool over `connString` (PostgreSQL's key=value or URI form), and pings the
  /// server, from the first loop, under a 1-second deadline derived from `ctx`. Blocks the
  /// calling thread, which must not be one of the loops'.
  ///
  /// The pool opens at most `pool_max_conns` connections (a keyword of the connection
  /// string that libpq never sees), by default max(4, hardware threads).
  static core::Result<std::shared_ptr<DAL>> New(const core::Loops& loops, core::Context ctx,
                                                std::string_view connString);
  virtual ~DAL() = default;

  /// Closes the pool; later lookups fail with the pool's closed failure. `ctx` is ignored.
  /// Close (or destroy) the DAL before the loops are destroyed: its connections wait on them.
  virtual core::Status Close(core::Context ctx) = 0;
  virtual repository::quiz::QuizRepository& QuizRepo() = 0;
};

}  // namespace dal
