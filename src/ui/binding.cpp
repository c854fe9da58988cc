#include "ui/binding.h"

#include "base/format.h"

namespace orvane::ui {

Result<json::Value> Bindings::call(const Context& ctx, std::string_view type,
                                   std::string_view method, const json::Value& args) const {
  for (const auto& object : objects_) {
    if (object.type != type) continue;
    for (const auto& [name, fn] : object.methods) {
      if (name != method) continue;
      // The page passes positional arguments; anything else means a broken
      // page, and the method must never have to guess.
      if (!args.is_array()) {
        return fail(errorf("аргументы операции %s.%s должны быть массивом JSON", type, method));
      }
      return fn(ctx, args);
    }
  }
  return fail(errorf("неизвестная операция %s.%s", type, method));
}

}  // namespace orvane::ui
