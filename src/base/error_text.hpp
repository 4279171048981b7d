#pragma once
// One-line form of an error and its causes, for log lines: "message: cause: cause".

#include <string>

#include "base/error.hpp"

namespace morvi {

inline std::string error_with_causes(const Error& error) {
  std::string text = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += ": ";
    text += cause->message();
  }
  return text;
}

}  // namespace morvi
