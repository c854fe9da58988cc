/*
 * Signs files, checks detached signatures and lists certificates by running CryptoPro's
 * command-line tools, and turns the codes they print into verdicts or errors. An operation gets
 * the tool's path from the finder, builds an argument list and hands it to the runner, which by
 * default is run_tool; the result then goes through the code classes, and failure() words what is
 * left. Verification may start the tool a second time to tell a signature that does not match from
 * a certificate that is not trusted. Signing works in a temporary folder and writes to the
 * requested path only after the result has been checked.
 */
#include "signature/cryptopro.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "platform/process.h"
#include "signature/certificates.h"
#include "signature/cms.h"

namespace orvane::signature {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAvailableMessage =
    "Найдена локальная утилита КриптоПро. Для подписания нужен сертификат с доступным закрытым ключом.";
constexpr std::string_view kInvalidMessage =
    "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.";
// Belongs to the chain-of-trust class, yet counts as an invalid signature when integrity_check
// reports it: that run passes -nochain, so the certificate chain is not what failed there.
constexpr uint32_t kNoChainCode = 0x200001F9;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex accepts; for others the subtraction gives a meaningless number.
uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

// Folds only the ASCII letters A to Z, so the result does not depend on the locale and other bytes
// must match exactly.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "[ErrorCode: 0x1234ABCD]" with only spaces, tabs and CRs after it.
std::optional<uint32_t> code_of_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  constexpr std::string_view prefix = "[errorcode: 0x";
  // The prefix is 14 characters, and 8 digits with the closing bracket make 23 in all. Testing the
  // size first means substr() and back() never run on a shorter line. A code written with fewer
  // digits, such as "[ErrorCode: 0x0]", is not recognized.
  if (line.size() != prefix.size() + 9 || !equal_fold(line.substr(0, prefix.size()), prefix) ||
      line.back() != ']') {
    return std::nullopt;
  }
  uint32_t code = 0;
  for (char c : line.substr(prefix.size(), 8)) {
    if (!is_hex(c)) return std::nullopt;
    // Eight digits of four bits fill the 32 bits exactly, so nothing is shifted out: "1F" gives 1,
    // then 1 * 16 + 15 = 31.
    code = (code << 4) | hex_value(c);
  }
  return code;
}

// "путь к файлу пуст", the examination's own error, "ожидается обычный файл",
// and with a positive limit "неподдерживаемый размер файла подписи"; the
// absolute path otherwise. Links are not followed.
Result<fs::path> regular_file(const std::string& path, uintmax_t limit) {
  if (path.find_first_not_of(" \t\r\n") == std::string::npos) return fail("путь к файлу пуст");
  std::error_code ec;
  // run_tool starts the tool in the tool's own folder, where a relative path from the caller would
  // point somewhere else.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(files::os_error(ec.value(), "%s: %s", path));
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) {
    return fail(files::os_error(errno, "%s: %s", absolute.string()));
  }
  // lstat describes a link itself, so a symbolic link is refused here even when it leads to a
  // regular file.
  if (!S_ISREG(st.st_mode)) return fail("ожидается обычный файл");
  // A limit of 0 turns off both size tests, so an empty data file is accepted while an empty
  // signature file is not.
  if (limit > 0 && (st.st_size == 0 || static_cast<uintmax_t>(st.st_size) > limit)) {
    return fail("неподдерживаемый размер файла подписи");
  }
  return absolute;
}

// A folder removed with everything in it when the call ends.
class TempFolder {
 public:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  ~TempFolder() {
    // The error_code form does not report a failed removal by throwing, which a destructor must
    // not do; a folder that cannot be removed is left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<std::unique_ptr<TempFolder>> make_temp_folder(const fs::path& beside) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
  // afterwards holds the real name. For a target /docs/a.sig the folder is /docs/.orvane-crypto-
  // followed by six generated characters.
  std::string pattern = (beside.parent_path() / ".orvane-crypto-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(files::os_error(errno, "%s: %s", pattern));
  }
  // TempFolder can be neither copied nor moved, so it is handed out through a pointer.
  return std::make_unique<TempFolder>(fs::path(pattern));
}

class CryptoPro final : public Provider {
 public:
  CryptoPro(ToolFinder finder, ToolRunner runner)
      : finder_(std::move(finder)), runner_(std::move(runner)) {}

  Result<std::vector<Certificate>> certificates(const Context& ctx) override {
    const fs::path tool = finder_();
    if (tool.empty()) return fail(std::string(kUnavailableMessage));
    fs::path certmgr;
    // The first candidate that exists as a regular file wins. One that cannot be examined counts
    // as absent, and the search goes on.
    for (const fs::path& candidate : certmgr_candidates(tool)) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        certmgr = candidate;
        break;
      }
    }
    if (certmgr.empty()) {
      return fail("КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную.");
    }
    const CommandResult r = ORVANE_TRY(runner_(ctx, certmgr, {"-list", "-store", "uMy"}));
    // These two codes mean an empty list to the caller, not an error. The test has to come before
    // succeeded(), which accepts only code 0 and would turn them into a failure.
    if (r.reported_code && (r.code == 2 || r.code == 0x80092004)) return std::vector<Certificate>{};
    if (!r.succeeded()) {
      return fail(failure("КриптоПро не смог прочитать локальные сертификаты", false, r));
    }
    return parse_certificates(r.output, ctx.clock()->wall_now());
  }

  Result<void> sign_detached(const Context& ctx, const std::string& data, const std::string& signature,
                             std::string_view thumbprint) override {
    return sign(ctx, data, signature, thumbprint, "");
  }

  Result<void> sign_long(const Context& ctx, const std::string& data, const std::string& signature,
                         std::string_view thumbprint, std::string_view tsa_url) override {
    const std::string url = ORVANE_TRY(normalize_tsa_url(tsa_url));
    // Blank text normalizes to an empty address, and sign() takes an empty address as a request
    // for the basic form. Without this test the caller would get a basic signature in place of the
    // enhanced one.
    if (url.empty()) return fail("укажите адрес службы меток времени в настройках электронного архива");
    return sign(ctx, data, signature, thumbprint, url);
  }

  Status status() override {
    Status s;
    s.name = std::string(kProviderName);
    // Only the path is looked up; the tool is not started, so being available says nothing about
    // certificates or keys.
    s.available = !finder_().empty();
    s.message = std::string(s.available ? kAvailableMessage : kUnavailableMessage);
    return s;
  }

  Result<Verification> verify(const Context& ctx, const std::string& data,
                              const std::string& signature) override {
    return verify_basic(ctx, data, signature, false);
  }

  Result<Verification> verify_online(const Context& ctx, const std::string& data,
                                     const std::string& signature) override {
    return verify_basic(ctx, data, signature, true);
  }

  Result<Verification> verify_long(const Context& ctx, const std::string& data,
                                   const std::string& signature) override {
    const fs::path tool = finder_();
    // A missing tool is a verdict here, while signing and listing return it as an error. It is
    // also decided before the files are looked at, so bad paths go unnoticed when there is no
    // tool.
    if (tool.empty()) return unavailable();
    const auto [data_path, sig_path] = ORVANE_TRY(checked_verify_files(data, signature));
    return verify_long_with(ctx, tool, data_path, sig_path);
  }

 private:
  static Verification verdict(std::string_view state, std::string message, bool chain_error = false) {
    Verification v;
    v.state = std::string(state);
    v.message = std::move(message);
    v.chain_error = chain_error;
    return v;
  }

  static Verification unavailable() { return verdict(state::unavailable, std::string(kUnavailableMessage)); }

  // The data may be of any size, even empty; the signature must hold at least one byte and at most
  // kMaxSignatureBytes.
  static Result<std::pair<fs::path, fs::path>> checked_verify_files(const std::string& data,
                                                                    const std::string& signature) {
    fs::path data_path = ORVANE_TRY_WITH(regular_file(data, 0), "чтение подписанных данных: %w");
    fs::path sig_path =
        ORVANE_TRY_WITH(regular_file(signature, kMaxSignatureBytes), "чтение файла подписи: %w");
    return std::pair{std::move(data_path), std::move(sig_path)};
  }

  // Whether the signature matches the file, the certificate not judged.
  Result<CommandResult> integrity_check(const Context& ctx, const fs::path& tool, const fs::path& data,
                                        const fs::path& signature) {
    // -nonet is passed even when the caller's own verification was allowed to use the network.
    return runner_(ctx, tool,
                   {"-verify", "-detached", "-verall", "-nochain", "-nocades", "-nonet", data.string(),
                    signature.string()});
  }

  // Runs the full check first and, only for a chain-of-trust code, integrity_check after it. If
  // the first run reports 0x800B0109, a clean second run gives integrity_only, 0x80090006 from the
  // second run gives invalid, and other outcomes give error with chain_error set.
  Result<Verification> verify_basic(const Context& ctx, const std::string& data,
                                    const std::string& signature, bool network) {
    const fs::path tool = finder_();
    if (tool.empty()) return unavailable();
    const auto [data_path, sig_path] = ORVANE_TRY(checked_verify_files(data, signature));

    std::vector<std::string> args{"-verify", "-detached", "-verall", "-errchain"};
    if (!network) args.emplace_back("-nonet");
    args.push_back(data_path.string());
    args.push_back(sig_path.string());
    const CommandResult r = ORVANE_TRY(runner_(ctx, tool, args));

    if (r.succeeded()) {
      return verdict(state::valid,
                     network ? "КриптоПро подтвердил подпись. Квалификация сертификата и исторический "
                               "статус отдельно не оценивались."
                             : "КриптоПро подтвердил подпись по локальным источникам доверия. "
                               "Квалификация сертификата и исторический статус отдельно не оценивались.");
    }
    if (r.reported_code && is_invalid_signature_code(r.code)) {
      return verdict(state::invalid, std::string(kInvalidMessage));
    }
    const bool chain = r.reported_code && is_chain_of_trust_code(r.code);
    if (chain) {
      // If the second run cannot be carried out at all, the whole call returns that error and the
      // first result is dropped.
      const CommandResult check = ORVANE_TRY(integrity_check(ctx, tool, data_path, sig_path));
      if (check.succeeded()) {
        return verdict(state::integrity_only,
                       network ? "Подпись соответствует файлу. КриптоПро не подтвердил цепочку доверия "
                                 "сертификата."
                               : "Подпись соответствует файлу. КриптоПро не подтвердил доверие к подписи "
                                 "по локальным данным.");
      }
      if (check.reported_code && (is_invalid_signature_code(check.code) || check.code == kNoChainCode)) {
        return verdict(state::invalid, std::string(kInvalidMessage));
      }
    }
    // The message carries the code of the first run, even when the second run failed with a
    // different one.
    return verdict(state::error, failure("КриптоПро не смог проверить подпись", network, r), chain);
  }

  Result<Verification> verify_long_with(const Context& ctx, const fs::path& tool, const fs::path& data,
                                        const fs::path& signature) {
    // There is no -nonet here, so the tool is free to use the network; that is why the failure
    // messages below are built with allow_network set to true.
    const CommandResult r = ORVANE_TRY(runner_(
        ctx, tool, {"-verify", "-detached", "-verall", "-xlongtype1", data.string(), signature.string()}));
    // Only kNoChainCode is ambiguous enough to need the second run. If integrity_check then
    // reports an invalid-signature code or kNoChainCode again, the verdict is invalid; if it
    // succeeds, the verdict is error, since this path has no integrity_only result.
    bool mismatch = false;
    if (r.reported_code && r.code == kNoChainCode) {
      const CommandResult check = ORVANE_TRY(integrity_check(ctx, tool, data, signature));
      mismatch = check.reported_code && (is_invalid_signature_code(check.code) || check.code == kNoChainCode);
    }
    if (r.succeeded()) {
      return verdict(state::valid,
                     "КриптоПро подтвердил подпись CAdES-X Long Type 1. Квалификация сертификата "
                     "отдельно не оценивалась.");
    }
    if ((r.reported_code && is_invalid_signature_code(r.code)) || mismatch) {
      return verdict(state::invalid,
                     failure("КриптоПро обнаружил некорректный файл, подпись или штамп времени", true, r));
    }
    return verdict(state::error, failure("КриптоПро не подтвердил подпись CAdES-X Long Type 1", true, r));
  }

  // Signs `data` into a temporary folder and publishes the result at
  // `signature`; an empty `tsa_url` makes a basic signature.
  Result<void> sign(const Context& ctx, const std::string& data, const std::string& signature,
                    std::string_view thumbprint_text, const std::string& tsa_url) {
    const std::string thumbprint = ORVANE_TRY(normalize_thumbprint(thumbprint_text));
    const fs::path tool = finder_();
    if (tool.empty()) return fail(std::string(kUnavailableMessage));
    const fs::path data_path = ORVANE_TRY_WITH(regular_file(data, 0), "чтение файла для подписания: %w");

    std::error_code ec;
    // The temporary folder is made in the parent of this path, and a bare file name has no parent
    // until it is made absolute. The tool's output path derives from it too and must not depend on
    // the tool's working folder.
    const fs::path target = fs::absolute(signature, ec);
    if (ec) {
      return fail(errorf("подготовка файла подписи: %w", files::os_error(ec.value(), "%s: %s", signature)));
    }
    struct stat st {};
    // lstat also finds a dangling link, so that counts as an existing file. This early test avoids
    // running the tool for nothing; create_exclusive below has the final word, because a file can
    // appear in the meantime.
    if (::lstat(target.c_str(), &st) == 0) {
      return fail(errorf("подготовка файла подписи: %w", Error("file already exists", &files::already_exists)));
    }
    // Only ENOENT shows that the name is free. With other errors, such as a folder that may not be
    // searched, it is unknown whether a file is there.
    if (errno != ENOENT) {
      return fail(errorf("подготовка файла подписи: %w", files::os_error(errno, "%s: %s", target.string())));
    }

    // Has to live until the produced file has been read. Leaving the function on any path below
    // removes the folder, with whatever the tool left in it.
    const auto temp = ORVANE_TRY_WITH(make_temp_folder(target), "подготовка файла подписи: %w");
    const fs::path produced = temp->path() / "signature.sig";

    std::vector<std::string> args{"-sign", "-detached"};
    if (tsa_url.empty()) {
      args.insert(args.end(), {"-cadesbes", "-der"});
    } else {
      args.insert(args.end(), {"-xlongtype1", "-cadestsa", tsa_url, "-stampchaincheck"});
    }
    // The last two arguments are positional: the file to sign, then the file to create.
    args.insert(args.end(), {"-cert", "-strict", "-umy", "-1", "-errchain", "-thumbprint", thumbprint,
                             data_path.string(), produced.string()});
    const CommandResult r = ORVANE_TRY(runner_(ctx, tool, args));
    if (!r.succeeded()) return fail(failure("КриптоПро не смог подписать файл", true, r));

    (void)ORVANE_TRY_WITH(regular_file(produced.string(), kMaxSignatureBytes),
                          "КриптоПро не создал файл подписи: %w");
    // The check above has already turned away a missing, empty or oversized file, and a link in
    // its place.
    std::string bytes = ORVANE_TRY_WITH(files::read_file(produced, kMaxSignatureBytes),
                                        "КриптоПро не создал файл подписи: %w");
    if (!tsa_url.empty()) {
      // The enhanced signature is verified by the tool before it is published. Any verdict other
      // than valid, including error, fails the signing with that verdict's message, and nothing is
      // written to the target.
      const Verification v = ORVANE_TRY(verify_long_with(ctx, tool, data_path, produced));
      if (v.state != state::valid) return fail(v.message);
    } else {
      // The basic form is parsed in this process instead of being verified by another run of the
      // tool; a result that does not parse is not published.
      auto parsed = ORVANE_TRY_WITH(read_detached(bytes), "КриптоПро не создал отсоединённую подпись: %w");
      // The tool may have written Base64; what is published is always DER.
      if (parsed.der != bytes) bytes = std::move(parsed.der);
    }

    // Only a file this call creates is ever removed: a file that someone
    // else put at the path while the tool ran is theirs, and stays.
    auto published = files::create_exclusive(target, bytes, 0600);
    if (!published) {
      if (published.error().is(files::not_durable)) {
        // If the removal fails as well, both errors are returned together, so the caller can see
        // that the file may still be there.
        std::error_code rm;
        fs::remove(target, rm);
        if (rm) {
          return fail(Error::join({published.error(), files::os_error(rm.value(), "%s: %s", target.string())}));
        }
      }
      return fail(published.error());
    }
    return ok();
  }

  // Called once in each operation; its answer is not kept between calls.
  ToolFinder finder_;
  ToolRunner runner_;
};

}  // namespace

fs::path find_cryptcp() {
  // The tool's install folders on Linux, one per processor architecture.
  static const char* const kCandidates[] = {
      "/opt/cprocsp/bin/amd64/cryptcp",
      "/opt/cprocsp/bin/aarch64/cryptcp",
      "/opt/cprocsp/bin/ia32/cryptcp",
  };
  for (const char* candidate : kCandidates) {
    std::error_code ec;
    // The order of the list decides when several are installed. A path that cannot be examined
    // counts as absent, and an empty result tells callers that there is no tool.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

Result<CommandResult> run_tool(const Context& ctx, const fs::path& program,
                               const std::vector<std::string>& args,
                               std::optional<std::vector<std::string>> environment) {
  platform::ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  // By convention the first argument is the program itself, so the caller's arguments start after
  // it.
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_dir = program.parent_path();
  options.environment = std::move(environment);
  options.streams = platform::OutputStreams::combined;
  options.output_cap = kToolOutputCap;

  auto run = platform::run_process(ctx, options);
  // Looked at before the run's own outcome: a child stopped because the context ended would
  // otherwise be reported as killed by a signal or as a failed start.
  if (auto ended = ctx.err()) return fail(std::move(*ended));
  if (!run) return fail(errorf("запуск утилиты КриптоПро: %w", run.error()));
  // The code that counts is on the last matching line, which may be in the part that was dropped,
  // so a shortened output cannot be judged.
  if (run->out_truncated) return fail("КриптоПро вернул слишком длинный ответ");
  if (!run->exit_code) {
    return fail(errorf("запуск утилиты КриптоПро: %w",
                       Error(textf("утилита завершена сигналом %d", run->signal.value_or(0)))));
  }

  CommandResult result;
  result.exit_code = *run->exit_code;
  // Without a code line reported_code stays false, and succeeded() is then false even for exit
  // code 0.
  if (auto code = reported_code(run->out)) {
    result.code = *code;
    result.reported_code = true;
  }
  // Moved only now, because the search for the code above still reads the text.
  result.output = std::move(run->out);
  return result;
}

// Goes through all lines and lets a later code replace an earlier one: 0x20000133 followed further
// down by 0x00000000 gives 0. Lines that do not match leave the last code as it was, and a final
// line without a newline is read too.
std::optional<uint32_t> reported_code(std::string_view output) {
  std::optional<uint32_t> last;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    if (auto code = code_of_line(output.substr(0, end))) last = code;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return last;
}

// These codes settle the verdict as invalid in both kinds of verification, with no second run. The
// set shares no code with is_chain_of_trust_code, so the order in which the two are asked does not
// matter.
bool is_invalid_signature_code(uint32_t code) {
  switch (code) {
    case 0x20000194: case 0x200001F5: case 0x200001F8: case 0x200001FA: case 0x80090006:
    case 0x80091004: case 0x80091007: case 0x80093102: case 0x80093103: case 0x8009310B:
      return true;
    default:
      return false;
  }
}

// A code listed here makes verify_basic run integrity_check and, if that settles nothing, sets
// chain_error. The enhanced verification does not consult this list; it compares with kNoChainCode
// alone.
bool is_chain_of_trust_code(uint32_t code) {
  switch (code) {
    case 0x20000133: case 0x200001F9: case 0x80092012: case 0x80092013: case 0x800B0101:
    case 0x800B0109: case 0x800B010A: case 0x800B010C:
      return true;
    default:
      return false;
  }
}

// allow_network changes only the wording for 0x20000133: the advice to check that the authority's
// services can be reached makes sense only if the run could use the network.
std::string failure(std::string_view base, bool allow_network, const CommandResult& result) {
  std::string message(base);
  if (result.reported_code) {
    switch (result.code) {
      case 0x2000012D: case 0x200001F7: case 0x2000025A:
        message += ". Сертификат или связанный с ним ключ не найден.";
        break;
      case 0x20000133:
        message += allow_network
                       ? ". КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к "
                         "удостоверяющему центру и доступность его служб."
                       : ". КриптоПро не подтвердил цепочку доверия по локальным данным.";
        break;
      case 0x20000134: case 0x200001F6:
        message += ". Алгоритм или криптопровайдер недоступен.";
        break;
      case 0x20000135: case 0x20000136:
        message += ". КриптоПро не получил доступ к закрытому ключу.";
        break;
      default:
        break;
    }
  }
  // A reported code of 0 explains no failure, so the exit code is shown instead: code 0 with exit
  // code 1 ends in "(код процесса 1)". Other codes are padded to eight digits, as the tool prints
  // them.
  if (result.reported_code && result.code != 0) {
    return textf("%s (код 0x%08X)", message, result.code);
  }
  return textf("%s (код процесса %d)", message, result.exit_code);
}

std::unique_ptr<Provider> make_cryptopro_provider() {
  // run_tool has a fourth parameter, and its default value is not part of the function's type, so
  // it needs this wrapper to fit ToolRunner.
  return make_cryptopro_provider(find_cryptcp, [](const Context& ctx, const fs::path& program,
                                                  const std::vector<std::string>& args) {
    return run_tool(ctx, program, args);
  });
}

// Both functions must be callable: they are not checked here, and calling an empty std::function
// throws.
std::unique_ptr<Provider> make_cryptopro_provider(ToolFinder finder, ToolRunner runner) {
  return std::make_unique<CryptoPro>(std::move(finder), std::move(runner));
}

}  // namespace orvane::signature
