// Service objects bound to the pages: a page calls "Type.Method" with a JSON
// array of arguments and gets the JSON result, or a failed call carrying the
// error's text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvane::ui {

// `args` is always a JSON array. The context ends when the window or page
// server shuts down. A method without a result returns a null value.
using BoundMethod = std::function<Result<json::Value>(const Context& ctx, const json::Value& args)>;

struct ServiceObject {
  std::string type;  // "Desktop", "App", ...
  std::vector<std::pair<std::string, BoundMethod>> methods;
};

class Bindings {
 public:
  void add(ServiceObject object) { objects_.push_back(std::move(object)); }
  // Finds and runs Type.Method; an unknown name or an argument list that is not
  // an array is an error of its own.
  Result<json::Value> call(const Context& ctx, std::string_view type, std::string_view method,
                           const json::Value& args) const;
  const std::vector<ServiceObject>& objects() const { return objects_; }

 private:
  std::vector<ServiceObject> objects_;
};

}  // namespace orvane::ui
