#pragma once
// How a quiz lookup ended, as its answer and its count tell it apart.

#include "core/error.hpp"

#include <cstddef>

namespace quiz_files {

/// kNotFound: no such quiz of the account; kRefused: values the store cannot handle (both
/// answered 406, since asking again gives the same answer); kFailed: anything else, the
/// store unavailable or the request cancelled (answered 503).
enum class LookupOutcome : std::size_t { kFound, kNotFound, kRefused, kFailed };

inline LookupOutcome LookupOutcomeOf(const core::Error& failure) {
  if (failure.Is(core::ErrorKind::kNoRows)) return LookupOutcome::kNotFound;
  if (failure.Is(core::ErrorKind::kInvalidValue)) return LookupOutcome::kRefused;
  return LookupOutcome::kFailed;
}

}  // namespace quiz_files
