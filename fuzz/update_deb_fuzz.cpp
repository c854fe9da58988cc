// The program taken out of an update package, on arbitrary packages. What
// must hold: the package's digest covers every byte given, whatever the
// outcome; a refusal leaves no file behind; an accepted package leaves
// exactly the program whose digest is returned, owner-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/unique_fd.h"
#include "scratch.h"
#include "selfupdate/internal/stage.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto& dir = fuzz::scratch_folder();
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream(dir / "package.deb", std::ios::binary | std::ios::trunc) << input;
  }
  UniqueFd deb(::open((dir / "package.deb").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  check(deb && folder, "scratch files open");
  ::unlinkat(folder.get(), "download", 0);

  crypto::Digest deb_digest{};
  auto got = selfupdate::stage::extract_program(deb.get(), folder.get(), "download", deb_digest);
  struct stat st{};
  const bool left = ::fstatat(folder.get(), "download", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!got) {
    check(!left, "a refused package leaves no program");
    return 0;
  }
  check(deb_digest == crypto::sha256(input), "the package's digest covers all of it");
  check(left && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600, "the program is owner-only");
  std::ifstream in(dir / "download", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), {});
  check(!program.empty(), "the program is not empty");
  check(*got == crypto::sha256(program), "the returned digest is the program's");
  ::unlinkat(folder.get(), "download", 0);
  return 0;
}
