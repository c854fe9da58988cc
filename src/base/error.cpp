/*
 * Keeps each error as a shared pointer to a node that is not changed once built, so copying an
 * Error is cheap and copies see the same content. Wrapping puts the cause inside a new node, which
 * makes a tree. message() and code() answer from the top node alone, while is() and http() search
 * down through the causes.
 */
#include "base/error.h"

#include <utility>

namespace orvane {

namespace errc {
const ErrorCode cancelled{"cancelled"};
const ErrorCode deadline{"deadline"};
const ErrorCode busy{"busy"};
const ErrorCode not_found{"not found"};
const ErrorCode http{"http"};
}  // namespace errc

// A moved-from Error has no node, and the accessors don't check for that, so it may only be
// assigned to or destroyed.
struct Error::Node {
  std::string message;
  const ErrorCode* code = nullptr;
  std::vector<Error> causes;
  std::optional<HttpFailure> http;
};

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error::Error(std::string message, const ErrorCode* code) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // Only the pointer is kept, so the code must outlive every error that carries it.
  n->code = code;
  node_ = std::move(n);
}

Error Error::with_causes(std::string message, std::vector<Error> causes, const ErrorCode* code) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  n->causes = std::move(causes);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::wrap(std::string message, Error cause, const ErrorCode* code) {
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return with_causes(std::move(message), std::move(causes), code);
}

Error Error::join(std::vector<Error> errors) {
  // A lone error passes through unchanged, keeping its own code() instead of sinking one level
  // down.
  if (errors.size() == 1) return std::move(errors.front());
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.message();
  }
  return with_causes(std::move(message), std::move(errors));
}

Error Error::http_status(std::string message, int status, std::shared_ptr<const json::Value> body) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // Set together with the failure, so that is(errc::http) finds what http() finds.
  n->code = &errc::http;
  n->http = HttpFailure{status, std::move(body)};
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::cancelled() { return Error("операция отменена", &errc::cancelled); }
Error Error::deadline_exceeded() { return Error("истекло время ожидания", &errc::deadline); }
Error Error::busy() { return Error("файл уже заблокирован", &errc::busy); }

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const {
  return node_->causes.empty() ? nullptr : &node_->causes.front();
}

std::span<const Error> Error::causes() const { return node_->causes; }

const ErrorCode* Error::code() const { return node_->code; }

bool Error::is(const ErrorCode& code) const {
  // Compares addresses: two codes with equal names are still different.
  if (node_->code == &code) return true;
  for (const Error& c : node_->causes) {
    if (c.is(code)) return true;
  }
  return false;
}

const HttpFailure* Error::http() const {
  // The pointer leads into the node and is valid only while some Error still holds that tree.
  if (node_->http) return &*node_->http;
  for (const Error& c : node_->causes) {
    if (const HttpFailure* h = c.http()) return h;
  }
  return nullptr;
}

}  // namespace orvane
