#pragma once
// An error value: one English sentence plus an optional chain of causes, printed by
// start-up as "Error: <message>" followed by a "Caused by:" block.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvi {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new context line ("failed to configure TLS 1.3").
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // The causes below this error's own message, outermost first.
  std::vector<std::string> causes() const {
    std::vector<std::string> out;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
    return out;
  }

  bool operator==(const Error& other) const {
    if (message_ != other.message_) return false;
    if (!cause_ || !other.cause_) return !cause_ && !other.cause_;
    return *cause_ == *other.cause_;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace morvi
