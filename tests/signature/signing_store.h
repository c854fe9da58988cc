// A store of the signing-tool stand-in shared by the tests of one program:
// made once, since making keys and certificates is the slow part.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fakes/signing_tool/tool_store.h"
#include "support/temp_dir.h"

namespace orvane::signature::testing {

struct SharedStore {
  orvane::testing::TempDir dir{"signing-store"};
  std::string signer;      // trusted, with a key
  std::string second;      // trusted, with a key
  std::string untrusted;   // issued by a root not in roots.pem

  SharedStore() {
    namespace signing = orvane::fakes::signing;
    signer = signing::issue(dir.path(), {.subject = {{"CN", "Иванов Иван"}, {"O", "Лаборатория"}}});
    second = signing::issue(dir.path(), {.subject = {{"CN", "Петров Пётр"}}});
    untrusted = signing::issue(dir.path(), {.subject = {{"CN", "Сидоров"}}, .untrusted = true});
  }

  static const SharedStore& get() {
    static const SharedStore store;
    return store;
  }
};

}  // namespace orvane::signature::testing
