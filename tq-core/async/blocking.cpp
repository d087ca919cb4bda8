/*
 * Turns a captured exception into text by rethrowing it and catching it by type; `failure` must
 * not be null.
 */
#include "tq-core/async/blocking.hpp"

namespace tq::core::async {

std::string panic_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception of unknown type";
}

}  // namespace tq::core::async
