#pragma once
// The answers shared by both upload endpoints once the writes have run.

#include "http/request_context.hpp"
#include "support/json_writer.hpp"

#include <string>
#include <vector>

namespace quiz_files {

/// 500 with the request's failure texts as a JSON array, in list order.
inline void AnswerFailures(http::RequestContext& c, const std::vector<std::string>& errs) {
  c.SetStatus(500);
  c.SetBody(support::JsonArray(errs), support::kJsonContentType);
}

}  // namespace quiz_files
