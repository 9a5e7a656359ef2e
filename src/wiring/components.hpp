#pragma once
// The records the wiring builds: the data accessors, what the controllers are made
// from, and the controllers themselves; and the two factories that make them.

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"

#include <memory>

namespace dal {
class DAL;
}
namespace quiz_files {
class QuizFiles;
}
namespace storage {
class S3;
class S3Client;
}  // namespace storage

namespace wiring {

/// The data accessors handed to the controllers; never changed once made.
struct DALs {
  std::shared_ptr<dal::DAL> PgDAL;     // the quiz store
  std::shared_ptr<storage::S3> StDal;  // the asset writer
};

struct ControllerDeps {
  wiring::DALs DALs;
};

struct HttpControllers {
  std::shared_ptr<quiz_files::QuizFiles> QuizFiles;
};

/// What NewControllers returns.
struct Controllers {
  wiring::HttpControllers HttpControllers;
};

/// Opens the quiz store over cfg.PostgresURL (blocking; not on a thread of `loops`) and
/// makes the asset writer over `client`. The store's failure comes back unchanged.
core::Result<DALs> NewDALs(const core::Loops& loops, core::Context ctx, const config::Config& cfg,
                           std::shared_ptr<storage::S3Client> client);

/// Makes the controllers; cannot fail.
Controllers NewControllers(ControllerDeps deps);

}  // namespace wiring
