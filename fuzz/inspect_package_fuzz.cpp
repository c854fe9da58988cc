// Package inspection on arbitrary files. What must hold: a refusal is one of
// the package texts (never a library's own) in valid UTF-8; an accepted
// package has a manifest that passes every rule again, sorted and
// lower-cased, whose digest is the one returned.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/archive/package.h"
#include "base/text.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kTexts[] = {
    "открытие ZIP: ",
    "в ZIP слишком много записей",
    "некорректный или повторяющийся путь в ZIP ",
    "каталог ",
    "неподдерживаемый тип записи в ZIP ",
    "допустимый размер распакованного ZIP превышен",
    "в ZIP отсутствует файл ",
    "слишком большой файл manifest.json",
    "чтение ",
    "лишние данные после manifest.json",
    "в manifest.json обязательны номер, название, положительная версия и файлы",
    "sourceId в manifest.json должен быть положительным",
    "в manifest.json указано слишком много файлов",
    "некорректный или повторяющийся ключ поля протокола ",
    "входящий ZIP содержит локальные реквизиты подписи для ",
    "некорректный или повторяющийся путь в manifest.json: ",
    "некорректная контрольная сумма SHA-256 для ",
    "неизвестный тип файла ",
    "подпись ",
    "связь с подписываемым файлом допустима только для подписи: ",
    "открытие \"",
    "размер или контрольная сумма файла ",
    "в ZIP есть лишняя запись ",
    "путь ",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::archive;
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t at = 0; at < size;) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    at += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto r = inspectPackage(path);
  close(fd);
  if (!r) {
    const std::string& m = r.error().message();
    check(orvane::text::valid_utf8(m), "refusal text is UTF-8");
    check(std::any_of(std::begin(kTexts), std::end(kTexts), [&](std::string_view t) { return m.starts_with(t); }),
          "refusal is one of the package texts");
    return 0;
  }
  const Manifest& m = r->manifest;
  check(r->digest == manifestDigest(m), "digest of the returned manifest");
  check(validManifestText(m.number) && validManifestText(m.title) && m.version > 0, "required fields");
  check(!m.files.empty() && m.files.size() <= kMaxFiles, "file count");
  std::unordered_set<std::string_view> paths;
  for (size_t i = 0; i < m.files.size(); ++i) {
    const Document& d = m.files[i];
    check(validPackagePath(d.path) && d.path != kManifestName, "valid path");
    check(i == 0 || m.files[i - 1].path < d.path, "sorted and unique");
    check(d.sha256.size() == 64 && d.sha256.find_first_not_of("0123456789abcdef") == std::string::npos,
          "lower-case checksum");
    check(!d.has_local_attributes(), "no local attributes");
    paths.insert(d.path);
  }
  for (const Document& d : m.files) {
    if (d.kind == "signature") check(paths.contains(d.signs) && d.signs != d.path, "signature signs a file");
  }
  return 0;
}
