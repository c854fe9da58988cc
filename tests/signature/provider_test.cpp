// The provider with a scripted runner: which command lines it gives the tool
// and what it makes of each answer.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "signature/cms.h"
#include "signature/cryptopro.h"
#include "signature/signing_store.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::signature {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using orvane::testing::put_file;
using Args = std::vector<std::string>;

const std::string kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kInvalid =
    "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.";

// Builds the tool's answer with its code line present. The default -2 means "choose the exit
// status from the code": 0 for code 0, otherwise 1. So code(0x80091007) exits with 1, and code(0,
// 1) makes the contradictory answer of a good code with a failed process.
CommandResult code(uint32_t c, int exit_code = -2) {
  return {c, true, exit_code == -2 ? (c == 0 ? 0 : 1) : exit_code, ""};
}

// Answers from a script, in order, and keeps the command lines it was given.
// `act` runs before each answer, with the arguments, as the tool would.
struct Script {
  std::deque<CommandResult> answers;
  std::vector<Args> calls;
  // May stay empty; then the tool leaves no files behind.
  std::function<void(const Args&)> act;

  // The returned function keeps a pointer to this script, so the script must outlive each provider
  // made with it. A run is recorded first, then act does the tool's work on files, then the next
  // answer is taken.
  ToolRunner runner() {
    return [this](const Context&, const fs::path& program, const Args& args) -> Result<CommandResult> {
      EXPECT_EQ(program, "/opt/tool/cryptcp");
      calls.push_back(args);
      if (act) act(args);
      // Taking the front of an empty deque is undefined, so a run the test did not foresee becomes
      // an ordinary failure. It is recorded in calls all the same.
      if (answers.empty()) return fail("no answer left in the script");
      CommandResult r = answers.front();
      answers.pop_front();
      return r;
    };
  }
};

class ScriptedProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(data_, "данные");
    // This is no CMS signature. Verification still reaches its verdicts with it, because they come
    // from the tool's codes.
    put_file(sig_, "подпись");
  }
  // The first argument tells the provider where the tool is; the script takes the place of running
  // it. Tests fill in the answers before they call the provider.
  std::unique_ptr<Provider> provider() {
    return make_cryptopro_provider([] { return fs::path("/opt/tool/cryptcp"); }, script_.runner());
  }

  // Declared before the two paths below because members are initialised in order of declaration
  // and both paths are built from it.
  orvane::testing::TempDir dir_{"scripted-provider"};
  const std::string data_ = (dir_ / "scan.pdf").string();
  const std::string sig_ = (dir_ / "scan.pdf.sig").string();
  Script script_;
  Context ctx_ = Context::background();
};

TEST_F(ScriptedProvider, VerdictsFromCodes) {
  enum class Op { verify, verify_online, verify_long };
  // The four command lines differ in how far the tool looks. The local check has -nonet and the
  // online one does not. The integrity check adds -nochain and -nocades, leaving the question
  // whether the signature fits the file. The long form asks for its own signature type and runs
  // without -nonet.
  const Args local{"-verify", "-detached", "-verall", "-errchain", "-nonet", data_, sig_};
  const Args online{"-verify", "-detached", "-verall", "-errchain", data_, sig_};
  const Args integrity{"-verify", "-detached", "-verall", "-nochain", "-nocades", "-nonet", data_, sig_};
  const Args long_form{"-verify", "-detached", "-verall", "-xlongtype1", data_, sig_};
  struct Case {
    const char* name;
    Op op;
    std::vector<CommandResult> answers;
    std::string state;
    std::string message;
    // True in one case alone: the first run reported a chain error and the integrity run could not
    // settle the matter.
    bool chain_error;
    std::vector<Args> calls;
  };
  // A chain code such as 0x800B010A calls for a second run, the integrity check. If that gives 0,
  // the state is integrity_only; if it finds a bad signature, invalid; with another code the state
  // is error, and the message quotes the first code, 0x20000133, not the second. "Valid" needs a
  // code line, code 0 and exit status 0 together. For the long form just 0x200001F9 leads to the
  // second run, and an intact file still gives error, since the long form itself was not
  // confirmed.
  const Case cases[] = {
      {"valid by local data", Op::verify, {code(0)}, "valid",
       "КриптоПро подтвердил подпись по локальным источникам доверия. Квалификация сертификата и "
       "исторический статус отдельно не оценивались.",
       false, {local}},
      {"valid online", Op::verify_online, {code(0)}, "valid",
       "КриптоПро подтвердил подпись. Квалификация сертификата и исторический статус отдельно не оценивались.",
       false, {online}},
      {"invalid signature", Op::verify, {code(0x80091007)}, "invalid", kInvalid, false, {local}},
      {"chain error, integrity holds", Op::verify, {code(0x800B010A), code(0)}, "integrity_only",
       "Подпись соответствует файлу. КриптоПро не подтвердил доверие к подписи по локальным данным.", false,
       {local, integrity}},
      {"chain error online, integrity holds", Op::verify_online, {code(0x20000133), code(0)}, "integrity_only",
       "Подпись соответствует файлу. КриптоПро не подтвердил цепочку доверия сертификата.", false,
       {online, integrity}},
      {"chain error, file changed", Op::verify, {code(0x800B010A), code(0x80091007)}, "invalid", kInvalid,
       false, {local, integrity}},
      {"chain error, integrity reports no chain", Op::verify, {code(0x20000133), code(0x200001F9)}, "invalid",
       kInvalid, false, {local, integrity}},
      {"chain error, integrity check fails otherwise", Op::verify, {code(0x20000133), code(0x2000012D)}, "error",
       "КриптоПро не смог проверить подпись. КриптоПро не подтвердил цепочку доверия по локальным данным. "
       "(код 0x20000133)",
       true, {local, integrity}},
      {"other code", Op::verify_online, {code(0x2000012D)}, "error",
       "КриптоПро не смог проверить подпись. Сертификат или связанный с ним ключ не найден. (код 0x2000012D)",
       false, {online}},
      {"code 0 but exit 1", Op::verify, {code(0, 1)}, "error",
       "КриптоПро не смог проверить подпись (код процесса 1)", false, {local}},
      {"no code line", Op::verify, {CommandResult{0, false, 0, ""}}, "error",
       "КриптоПро не смог проверить подпись (код процесса 0)", false, {local}},
      {"long form valid", Op::verify_long, {code(0)}, "valid",
       "КриптоПро подтвердил подпись CAdES-X Long Type 1. Квалификация сертификата отдельно не оценивалась.",
       false, {long_form}},
      {"long form invalid", Op::verify_long, {code(0x20000194)}, "invalid",
       "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x20000194)", false, {long_form}},
      {"long form without chain, file changed", Op::verify_long, {code(0x200001F9), code(0x80091007)}, "invalid",
       "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x200001F9)", false,
       {long_form, integrity}},
      {"long form without chain, file intact", Op::verify_long, {code(0x200001F9), code(0)}, "error",
       "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)", false, {long_form, integrity}},
      {"long form, chain code", Op::verify_long, {code(0x20000133)}, "error",
       "КриптоПро не подтвердил подпись CAdES-X Long Type 1. КриптоПро не подтвердил цепочку доверия "
       "сертификата. Проверьте доверие к удостоверяющему центру и доступность его служб. (код 0x20000133)",
       false, {long_form}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears calls and unused answers of the case before. The script is assigned in place, so its
    // address stays the same.
    script_ = Script{};
    script_.answers.assign(c.answers.begin(), c.answers.end());
    auto p = provider();
    auto v = c.op == Op::verify          ? p->verify(ctx_, data_, sig_)
             : c.op == Op::verify_online ? p->verify_online(ctx_, data_, sig_)
                                         : p->verify_long(ctx_, data_, sig_);
    // A bad signature and a tool that could not check it are both verdicts in a successful result;
    // the state tells them apart.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->state, c.state);
    EXPECT_EQ(v->message, c.message);
    EXPECT_EQ(v->chain_error, c.chain_error);
    EXPECT_EQ(v->provider, "КриптоПро CSP");
    // The whole list is compared, so a missing, extra or reordered run fails as well as a wrong
    // argument.
    EXPECT_EQ(script_.calls, c.calls);
  }
}

TEST_F(ScriptedProvider, FilesAreCheckedBeforeTheToolRuns) {
  fs::create_directory(dir_ / "folder.sig");
  put_file(dir_ / "empty.sig", "");
  // The link points to a signature file that would be accepted by itself, so the refusal is for
  // being a link.
  fs::create_symlink(sig_, dir_ / "link.sig");
  struct Case {
    std::string data;
    std::string sig;
    std::string error;
  };
  const Case cases[] = {
      {(dir_ / "absent.pdf").string(), sig_, "чтение подписанных данных: "},
      {" ", sig_, "чтение подписанных данных: путь к файлу пуст"},
      {data_, (dir_ / "folder.sig").string(), "чтение файла подписи: ожидается обычный файл"},
      {data_, (dir_ / "link.sig").string(), "чтение файла подписи: ожидается обычный файл"},
      {data_, (dir_ / "empty.sig").string(), "чтение файла подписи: неподдерживаемый размер файла подписи"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto v = provider()->verify(ctx_, c.data, c.sig);
    ASSERT_FALSE(v);
    // Just the beginning is compared, since for the absent file the rest of the message is not
    // fixed by the test.
    EXPECT_TRUE(v.error().message().starts_with(c.error)) << v.error().message();
  }
  // Looked at after the loop, so it covers each case: none of the refused paths reached the tool.
  EXPECT_TRUE(script_.calls.empty());
}

TEST_F(ScriptedProvider, SigningGivesTheToolItsCommandLines) {
  const auto& store = testing::SharedStore::get();
  const std::string made = fakes::signing::sign(store.dir.path(), store.signer, "данные");
  script_.act = [&](const Args& args) {
    // The signature path is the last argument when verifying too. Without the test for -sign, the
    // verifying run would write the file again.
    if (args[0] == "-sign") put_file(args.back(), made);
  };

  script_.answers = {code(0)};
  const std::string basic_sig = (dir_ / "basic.sig").string();
  // The thumbprint is given with a leading space, colons and small letters; the command line below
  // must have it as 40 capital hexadecimal digits.
  ASSERT_TRUE(provider()->sign_detached(ctx_, data_, basic_sig, " 01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67"));
  ASSERT_EQ(script_.calls.size(), 1u);
  const Args& basic = script_.calls[0];
  // The provider picks the name of its working directory, so the path is taken from the recorded
  // call and its parts are checked: a marked directory beside the target, and a fixed file name in
  // it.
  const std::string produced = basic.back();
  EXPECT_TRUE(fs::path(produced).parent_path().filename().string().starts_with(".orvane-crypto-"));
  EXPECT_EQ(fs::path(produced).filename(), "signature.sig");
  EXPECT_EQ(fs::path(produced).parent_path().parent_path(), dir_.path());
  // The path was read from this very list, so the comparison says nothing about it; it pins down
  // the other arguments and their order.
  EXPECT_EQ(basic, (Args{"-sign", "-detached", "-cadesbes", "-der", "-cert", "-strict", "-umy", "-1", "-errchain",
                         "-thumbprint", kThumbprint, data_, produced}));
  EXPECT_EQ(contents(basic_sig), made);
  // The mask leaves out the special mode bits; what remains must be reading and writing for the
  // owner and nothing for anyone else.
  EXPECT_EQ(fs::status(basic_sig).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The working directory has to be gone once the signature has been published.
  EXPECT_FALSE(fs::exists(fs::path(produced).parent_path()));

  script_.calls.clear();
  // Two answers, because a long signature is verified by a second run after it is made. The act
  // set above stays in force.
  script_.answers = {code(0), code(0)};
  const std::string long_sig = (dir_ / "long.sig").string();
  // Spaces around the service address must not reach the command line.
  ASSERT_TRUE(provider()->sign_long(ctx_, data_, long_sig, kThumbprint, " http://tsa.test/tsp "));
  ASSERT_EQ(script_.calls.size(), 2u);
  const std::string produced_long = script_.calls[0].back();
  EXPECT_EQ(script_.calls[0],
            (Args{"-sign", "-detached", "-xlongtype1", "-cadestsa", "http://tsa.test/tsp", "-stampchaincheck", "-cert",
                  "-strict", "-umy", "-1", "-errchain", "-thumbprint", kThumbprint, data_, produced_long}));
  // The check runs on the file in the working directory, not on long_sig, so a signature that
  // fails it never gets to the target path.
  EXPECT_EQ(script_.calls[1], (Args{"-verify", "-detached", "-verall", "-xlongtype1", data_, produced_long}));
  EXPECT_EQ(contents(long_sig), made);
}

TEST_F(ScriptedProvider, SigningFailures) {
  const auto& store = testing::SharedStore::get();
  const std::string made = fakes::signing::sign(store.dir.path(), store.signer, "данные");
  const std::string target = (dir_ / "out.sig").string();
  struct Case {
    const char* name;
    // Each case brings its own call, since signing takes different arguments for the basic and the
    // long form.
    std::function<Result<void>(Provider&)> call;
    std::vector<CommandResult> answers;
    std::function<void(const Args&)> act;  // what the tool does
    std::string error;                     // the start of the message
    // 0 means the request was refused before the tool ran; 1 or 2 says how far signing got.
    size_t runs;
  };
  auto basic = [&](std::string thumbprint = kThumbprint) {
    // The thumbprint is captured by value because the parameter is gone by the time a case makes
    // its call; the rest belongs to the running test and may be captured by reference.
    return [&, thumbprint](Provider& p) { return p.sign_detached(ctx_, data_, target, thumbprint); };
  };
  auto writes = [](std::string bytes) {
    return [bytes](const Args& args) { put_file(args.back(), bytes); };
  };
  // The cases follow the course of signing: arguments and files first, then the tool's code, then
  // the file it wrote, which must exist, have content and read as a detached signature. In the
  // last case the file is readable, but the verifying run rejects it, and the error is the one
  // that run gives. An address with a user name before the host is refused as well.
  const Case cases[] = {
      {"short thumbprint", basic(kThumbprint.substr(1)), {}, nullptr,
       "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков", 0},
      {"no service address", [&](Provider& p) { return p.sign_long(ctx_, data_, target, kThumbprint, "  "); }, {},
       nullptr, "укажите адрес службы меток времени в настройках электронного архива", 0},
      {"bad service address",
       [&](Provider& p) { return p.sign_long(ctx_, data_, target, kThumbprint, "http://u@tsa/"); }, {}, nullptr,
       "укажите HTTP- или HTTPS-адрес службы меток времени", 0},
      {"data missing",
       [&](Provider& p) { return p.sign_detached(ctx_, (dir_ / "none").string(), target, kThumbprint); }, {},
       nullptr, "чтение файла для подписания: ", 0},
      {"signature path taken", [&](Provider& p) { return p.sign_detached(ctx_, data_, sig_, kThumbprint); }, {},
       nullptr, "подготовка файла подписи: file already exists", 0},
      {"tool refuses", basic(), {code(0x2000012D)}, nullptr,
       "КриптоПро не смог подписать файл. Сертификат или связанный с ним ключ не найден. (код 0x2000012D)", 1},
      {"tool writes nothing", basic(), {code(0)}, nullptr, "КриптоПро не создал файл подписи: ", 1},
      {"tool writes an empty file", basic(), {code(0)}, writes(""),
       "КриптоПро не создал файл подписи: неподдерживаемый размер файла подписи", 1},
      {"tool writes no signature", basic(), {code(0)}, writes("не подпись"),
       "КриптоПро не создал отсоединённую подпись: не удалось прочитать отсоединённую подпись CMS", 1},
      {"long signature does not verify",
       [&](Provider& p) { return p.sign_long(ctx_, data_, target, kThumbprint, "http://tsa.test/"); },
       {code(0), code(0x20000194)}, writes(made),
       "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x20000194)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script{};
    script_.answers.assign(c.answers.begin(), c.answers.end());
    script_.act = c.act;
    auto p = provider();
    auto signed_ = c.call(*p);
    ASSERT_FALSE(signed_);
    EXPECT_TRUE(signed_.error().message().starts_with(c.error)) << signed_.error().message();
    EXPECT_EQ(script_.calls.size(), c.runs);
    // However far signing got, nothing may be left at the target, the signature already on disk
    // keeps its content, and no working directory remains.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(contents(sig_), "подпись");
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".orvane-crypto-")) << entry.path();
    }
  }
}

// A file that appears at the signature path while the tool runs belongs to
// whoever put it there: signing fails and leaves it alone.
TEST_F(ScriptedProvider, FileAppearingWhileSigningIsLeftAlone) {
  const auto& store = testing::SharedStore::get();
  const std::string made = fakes::signing::sign(store.dir.path(), store.signer, "данные");
  const std::string target = (dir_ / "out.sig").string();
  script_.answers = {code(0)};
  script_.act = [&](const Args& args) {
    put_file(args.back(), made);
    // The target was free when signing began, so an early check cannot catch this. Publishing
    // itself must refuse to replace a file. A path taken from the start is refused before the tool
    // runs, as in the failures above.
    put_file(target, "чужой файл");
  };
  auto signed_ = provider()->sign_detached(ctx_, data_, target, kThumbprint);
  ASSERT_FALSE(signed_);
  // Callers can recognise this case by the kind of error, without comparing message texts.
  EXPECT_TRUE(signed_.error().is(files::already_exists)) << signed_.error().message();
  EXPECT_EQ(contents(target), "чужой файл");
}

TEST_F(ScriptedProvider, Base64FromTheToolIsPublishedAsDer) {
  const auto& store = testing::SharedStore::get();
  const std::string made = fakes::signing::sign(store.dir.path(), store.signer, "данные");
  std::string lines;
  const std::string text = base64_encode(made);
  // The same form as a text signature: lines of 64 characters with CR LF after each, the last one
  // shorter when the length is not a multiple of 64.
  for (size_t i = 0; i < text.size(); i += 64) lines += text.substr(i, 64) + "\r\n";
  script_.answers = {code(0)};
  script_.act = [&](const Args& args) { put_file(args.back(), lines); };
  const std::string target = (dir_ / "out.sig").string();
  ASSERT_TRUE(provider()->sign_detached(ctx_, data_, target, kThumbprint));
  // The target must hold the decoded bytes and not the text the tool wrote.
  EXPECT_EQ(contents(target), made);
}

TEST(ProviderWithoutTool, ReportsUnavailable) {
  Script script;
  // An empty path from the locator means that no tool is installed. The script has no answers, so
  // a run would show up as a failure and in the list of calls.
  auto p = make_cryptopro_provider([] { return fs::path(); }, script.runner());
  const Context ctx = Context::background();
  const Status s = p->status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.name, "КриптоПро CSP");
  EXPECT_EQ(s.message, kUnavailableMessage);
  using Verify = Result<Verification> (Provider::*)(const Context&, const std::string&, const std::string&);
  // The three checks share one signature, so a pointer to member lets the loop treat them alike.
  for (Verify verify : {&Provider::verify, &Provider::verify_online, &Provider::verify_long}) {
    // Neither file exists, yet the answer is "unavailable" and not a read error: the tool is
    // looked for before the files are.
    auto v = ((*p).*verify)(ctx, "/nonexistent/data", "/nonexistent/sig");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->state, "unavailable");
    EXPECT_EQ(v->message, kUnavailableMessage);
  }
  // Verification reports a missing tool as a state in a successful result. Signing and listing
  // have no such state, so they fail with the same message.
  auto signed_ = p->sign_detached(ctx, "/nonexistent/data", "/nonexistent/sig", kThumbprint);
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().message(), kUnavailableMessage);
  auto listed = p->certificates(ctx);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), kUnavailableMessage);
  EXPECT_TRUE(script.calls.empty());
}

}  // namespace
}  // namespace orvane::signature
