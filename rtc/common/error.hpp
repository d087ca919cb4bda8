#pragma once
// The stack's error values. Callers above pass them on unchanged, so `message` is the text a
// user or peer may see; `kind` lets code branch without comparing texts.

#include <string>

#include "tq-base/result.hpp"

namespace rtc {

enum class ErrorKind {
  kGeneral,           // anything without a kind of its own
  kInvalidState,      // operation not allowed in the current state
  kInvalidParameter,  // an argument or configuration value is refused
  kInvalidSdp,        // a description that does not parse or is refused
  kProtocol,          // a peer broke a protocol rule
  kClosed,            // the object was closed
  kNotFound,          // unknown id
  kCrypto,            // certificates, DTLS, SRTP
};

struct Error {
  ErrorKind kind = ErrorKind::kGeneral;
  std::string message;

  const std::string& display() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tq::Result<T, Error>;

inline tq::Unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tq::Unexpected<Error>(Error{kind, std::move(message)});
}
inline tq::Unexpected<Error> fail(std::string message) {
  return fail(ErrorKind::kGeneral, std::move(message));
}

}  // namespace rtc
