// Stand-in for CryptoPro's `certmgr`: lists the store's certificates in the
// tool's layout, and (its own addition) issues test certificates.
//
//   certmgr -list -store uMy
//   certmgr -issue -subject "Иванов Иван" [-untrusted] [-nokey]
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "fakes/signing_tool/tool_main.h"
#include "fakes/signing_tool/tool_store.h"

namespace signing = orvane::fakes::signing;

namespace {

constexpr uint32_t kEmptyStore = 0x80092004;
constexpr uint32_t kBadArguments = 0x80070057;

// Loads all certificates before printing, so an unreadable one ends in main's error handler with
// no partial list.
int list(const std::filesystem::path& store) {
  const auto certificates = signing::list(store);
  std::puts("Certmgr stand-in for tests\n");
  std::puts("=============================================================================");
  // An empty store still prints the heading, then ends with an error code and exit status 1.
  if (certificates.empty()) return signing::finish(kEmptyStore);
  int n = 0;
  for (const auto& c : certificates) {
    std::printf("%d-------\n", ++n);
    std::printf("Issuer              : %s\n", c.issuer.c_str());
    std::printf("Subject             : %s\n", c.subject.c_str());
    std::printf("SHA1 Thumbprint     : %s\n", c.thumbprint.c_str());
    std::printf("Not valid before    : %s\n", c.not_before.c_str());
    std::printf("Not valid after     : %s\n", c.not_after.c_str());
    std::printf("PrivateKey Link     : %s\n", c.private_key ? "Yes" : "No");
  }
  std::puts("=============================================================================");
  return signing::finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The folder is looked up first because the behaviour file and the certificates are both inside
  // it.
  const auto store = signing::store_folder();
  if (!store) {
    std::printf("%s is not set\n", signing::kStoreVariable);
    return signing::finish(kBadArguments);
  }
  try {
    (void)signing::apply_behaviour(*store);
    // Parsed after the behaviour has been applied, so "hang" and "flood" take effect whatever the
    // arguments are.
    const auto cl = signing::parse_command_line(argc, argv);
    // Only the store name "uMy" is listed; any other falls through to the bad-arguments result.
    if (cl.has("-list") && cl.store == "uMy") return list(*store);
    if (cl.has("-issue") && !cl.subject.empty()) {
      signing::IssueOptions options;
      options.subject = {{"CN", cl.subject}, {"O", "Испытательная лаборатория"}};
      options.untrusted = cl.has("-untrusted");
      options.private_key = !cl.has("-nokey");
      // Prints the new thumbprint alone, with no result line, so a caller can take the whole
      // output as the value to pass to -thumbprint.
      std::printf("%s\n", signing::issue(*store, options).c_str());
      return 0;
    }
    return signing::finish(kBadArguments);
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return signing::finish(kBadArguments);
  }
}
