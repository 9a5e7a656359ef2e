/*
 * Throws a failed Result's error as a std::runtime_error.
 */
#include "core/error.hpp"

#include <stdexcept>

namespace core {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  // Only the text survives; the kind is lost.
  throw std::runtime_error(e.Text());
}

}  // namespace core
