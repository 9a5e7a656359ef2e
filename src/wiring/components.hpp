#pragma once
// The records the wiring builds: the data accessors, what the controllers are made
// from, and the controllers themselves; and the two factories that make them.

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"

#include <memory>

namespace quiz_store {
class DAL;
}
namespace quiz_files {
class QuizFiles;
}
namespace metrics {
class Registry;
}
namespace support {
class Logger;
}
namespace storage {
class S3;
class S3Client;
}  // namespace storage

namespace wiring {

// The wiring's records keep the field names the runner and the controllers know.
// NOLINTBEGIN(readability-identifier-naming)
/// The data accessors handed to the controllers; never changed once made.
struct DALs {
  std::shared_ptr<quiz_store::DAL> PgDAL;  // the quiz store
  std::shared_ptr<storage::S3> StDal;      // the asset writer
};

struct ControllerDeps {
  wiring::DALs DALs;
  /// Gets the records of failed requests; outlives the controllers.
  support::Logger* Logger = nullptr;
  /// Where the controllers count; null: nothing is counted.
  std::shared_ptr<metrics::Registry> Metrics;
  /// The loops the controllers serve on, and the uploads each account may start.
  core::Loops Loops;
  config::RateLimit UploadRateLimit;
};

struct HttpControllers {
  std::shared_ptr<quiz_files::QuizFiles> QuizFiles;
};

/// What NewControllers returns.
struct Controllers {
  wiring::HttpControllers HttpControllers;
};
// NOLINTEND(readability-identifier-naming)

/// Opens the quiz store over cfg.PostgresURL, its connections shared out over `loops`
/// (blocking; not on one of the loops), and makes the asset writer over `client`. The
/// store's failure comes back unchanged.
core::Result<DALs> NewDALs(const core::Loops& loops, core::Context ctx, const config::Config& cfg,
                           std::shared_ptr<storage::S3Client> client);

/// Makes the controllers; cannot fail.
Controllers NewControllers(ControllerDeps deps);

}  // namespace wiring
