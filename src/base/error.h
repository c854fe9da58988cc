// Errors are values: every failure carries the finished Russian message shown to
// the user, may wrap the error that caused it, and keeps what callers test for
// (cancellation, deadline, an HTTP status with its body, "busy", "not found")
// recognisable through any number of wraps.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::json {
class Value;
}

namespace orvane {

// An identity that callers test an error for. Codes are compared by address,
// so each is defined once (a namespace-scope constant) and names the failure;
// the name is only for debugging.
struct ErrorCode {
  std::string_view name;
};

namespace errc {
extern const ErrorCode cancelled;  // the job or request was cancelled
extern const ErrorCode deadline;   // a time limit ran out
extern const ErrorCode busy;       // a lock is held elsewhere
extern const ErrorCode not_found;  // the thing asked for does not exist
extern const ErrorCode http;       // a non-success HTTP answer (see Error::http)
}  // namespace errc

// A non-success HTTP answer: its status and, when it could be decoded, its body.
struct HttpFailure {
  int status = 0;
  std::shared_ptr<const json::Value> body;  // absent when the answer had none
};

class Error {
 public:
  // A plain error with a finished message, optionally marked with a code.
  explicit Error(std::string message, const ErrorCode* code = nullptr);

  // Wraps `cause` under a finished message (which normally already contains the
  // cause's text, as "%w" formats it). Codes and HTTP failures of the cause stay
  // visible through is() and http().
  static Error wrap(std::string message, Error cause, const ErrorCode* code = nullptr);

  // Several failures of one step, reported together: the message is the
  // messages joined by a line feed, and each stays testable.
  static Error join(std::vector<Error> errors);

  // An HTTP failure with the given finished message.
  static Error http_status(std::string message, int status,
                           std::shared_ptr<const json::Value> body = nullptr);

  // The ready-made errors of cancellation and deadline.
  static Error cancelled();
  static Error deadline_exceeded();
  // "файл уже заблокирован": a lock held by someone else.
  static Error busy();

  const std::string& message() const;
  // The wrapped cause, if any (the first one for an error that wraps several).
  const Error* cause() const;
  // Every directly wrapped error: one for wrap(), all for join() or several %w.
  std::span<const Error> causes() const;
  // The code set on this error itself (not on its causes).
  const ErrorCode* code() const;

  // True when this error or any error it wraps, at any depth, has `code`.
  bool is(const ErrorCode& code) const;
  // The first HTTP failure found in this error or its causes, depth first.
  const HttpFailure* http() const;

  // Builds an error whose causes are `causes`; used by errorf for "%w".
  static Error with_causes(std::string message, std::vector<Error> causes,
                           const ErrorCode* code = nullptr);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

// The outcome of anything that can fail. A class rather than an alias so that
// it can be [[nodiscard]]: a dropped error is a warning, and the build turns
// that warning into an error.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // Inherited constructors leave out those from the base itself, which the
  // standard's monadic operations and older callers hand over.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// The error alternative, so that `return fail(err);` reads naturally.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Result<void> success value.
inline Result<void> ok() { return {}; }

}  // namespace orvane

// Returns the error of a Result expression from the enclosing function, or
// yields its value.
#define ORVANE_TRY(expr)                                                  \
  __extension__({                                                         \
    auto&& orvane_try_result_ = (expr);                                   \
    if (!orvane_try_result_) return ::orvane::fail(std::move(orvane_try_result_).error()); \
    std::move(orvane_try_result_).value();                                \
  })
