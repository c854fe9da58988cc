// The provider against the stand-in programs, run as real child processes:
// real signatures over real files, and tools that hang or talk too much.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/signing_tool/tool_main.h"
#include "fakes/signing_tool/tool_store.h"
#include "base/time.h"
#include "signature/cms.h"
#include "signature/cryptopro.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::signature {
namespace {

namespace fs = std::filesystem;
namespace signing = orvane::fakes::signing;
using orvane::testing::contents;
using orvane::testing::put_file;

const fs::path kToolFolder = fs::path(ORVANE_BUILD_DIR) / "signing_tool";

class ToolProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(store_);
    put_file(data_, "протокол испытаний, скан\n");
  }

  // The real runner, with the stand-in's store in the child's environment.
  std::unique_ptr<Provider> provider(fs::path tool = kToolFolder / "cryptcp") {
    const std::vector<std::string> env{std::string(signing::kStoreVariable) + "=" + store_.string()};
    return make_cryptopro_provider([tool] { return tool; },
                                   [env](const Context& ctx, const fs::path& program,
                                         const std::vector<std::string>& args) {
                                     return run_tool(ctx, program, args, env);
                                   });
  }

  std::string issue(const std::string& name, bool untrusted = false) {
    return signing::issue(store_, {.subject = {{"CN", name}}, .untrusted = untrusted});
  }

  orvane::testing::TempDir dir_{"tool-process"};
  const fs::path store_ = dir_ / "store";
  const std::string data_ = (dir_ / "scan.pdf").string();
  Context ctx_ = Context::background();
};

TEST_F(ToolProcess, SignAndVerify) {
  const std::string thumbprint = issue("Иванов Иван");
  const std::string sig = (dir_ / "scan.pdf.sig").string();
  auto p = provider();
  ASSERT_TRUE(p->status().available);

  auto signed_ = p->sign_detached(ctx_, data_, sig, thumbprint);
  ASSERT_TRUE(signed_) << signed_.error().message();
  ASSERT_TRUE(read_detached(contents(sig))) << "the published file is a detached signature";

  auto valid = p->verify(ctx_, data_, sig);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(valid->state, "valid");
  auto online = p->verify_online(ctx_, data_, sig);
  ASSERT_TRUE(online) << online.error().message();
  EXPECT_EQ(online->state, "valid");
  // A basic signature has no time stamp: not the enhanced form.
  auto as_long = p->verify_long(ctx_, data_, sig);
  ASSERT_TRUE(as_long) << as_long.error().message();
  EXPECT_EQ(as_long->state, "invalid");

  std::string changed = contents(data_);
  changed[3] ^= 1;
  put_file(data_, changed);
  auto invalid = p->verify(ctx_, data_, sig);
  ASSERT_TRUE(invalid) << invalid.error().message();
  EXPECT_EQ(invalid->state, "invalid");
}

TEST_F(ToolProcess, EnhancedSignatureAddsOnlyUnsignedData) {
  const std::string thumbprint = issue("Иванов Иван");
  const std::string sig = (dir_ / "scan.pdf.sig").string();
  auto p = provider();
  auto signed_ = p->sign_long(ctx_, data_, sig, thumbprint, "http://tsa.test/tsp");
  ASSERT_TRUE(signed_) << signed_.error().message();
  auto v = p->verify_long(ctx_, data_, sig);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->state, "valid");
  auto read = read_detached(contents(sig));
  ASSERT_TRUE(read);
  EXPECT_NE(read->identity.unsigned_attrs.size, 0u);
}

TEST_F(ToolProcess, ChainOfTrustFailures) {
  const std::string stranger = issue("Чужой", true);
  auto p = provider();

  // The tool refuses to sign with a certificate it cannot trust.
  auto signed_ = p->sign_detached(ctx_, data_, (dir_ / "refused.sig").string(), stranger);
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().message(),
            "КриптоПро не смог подписать файл. КриптоПро не подтвердил цепочку доверия сертификата. Проверьте "
            "доверие к удостоверяющему центру и доступность его служб. (код 0x20000133)");
  EXPECT_FALSE(fs::exists(dir_ / "refused.sig"));

  // A signature by it still matches its file.
  const std::string sig = (dir_ / "stranger.sig").string();
  put_file(sig, signing::sign(store_, stranger, contents(data_)));
  auto v = p->verify(ctx_, data_, sig);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->state, "integrity_only");
  EXPECT_FALSE(v->chain_error);

  put_file(data_, "другой файл");
  auto changed = p->verify(ctx_, data_, sig);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->state, "invalid");
}

TEST_F(ToolProcess, ListsUsableCertificates) {
  auto p = provider();
  auto empty = p->certificates(ctx_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::string b = issue("Борисов");
  const std::string a = issue("Алексеев");
  signing::issue(store_, {.subject = {{"CN", "Без ключа"}}, .private_key = false});
  signing::issue(store_, {.subject = {{"CN", "Просроченный"}}, .not_before_days = -30, .not_after_days = -1});
  auto listed = p->certificates(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].thumbprint, a);
  EXPECT_EQ((*listed)[0].subject, "Алексеев");
  EXPECT_EQ((*listed)[1].thumbprint, b);
  // Issued for a year from now, written as UTC.
  auto not_after = parse_rfc3339((*listed)[1].not_after);
  ASSERT_TRUE(not_after) << (*listed)[1].not_after;
  EXPECT_EQ(not_after->offset, std::chrono::seconds(0));
  EXPECT_GT(not_after->time, ctx_.clock()->wall_now() + std::chrono::days(300));
}

TEST_F(ToolProcess, ToolThatCannotStart) {
  auto p = provider(dir_ / "absent" / "cryptcp");
  put_file(dir_ / "scan.pdf.sig", "x");
  auto v = p->verify(ctx_, data_, (dir_ / "scan.pdf.sig").string());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("запуск утилиты КриптоПро: ")) << v.error().message();

  auto listed = p->certificates(ctx_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную.");
}

TEST_F(ToolProcess, HangingToolEndsWithTheCancellation) {
  put_file(store_ / "behaviour", "hang");
  put_file(dir_ / "scan.pdf.sig", "x");
  auto [ctx, cancel] = ctx_.with_cancel();
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto v = provider()->verify(ctx, data_, (dir_ / "scan.pdf.sig").string());
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(errc::cancelled)) << v.error().message();
  // Killed at once, not left for the 2-second pipe wait and more; the margin
  // is for a loaded machine.
  EXPECT_LT(ended_at - cancelled_at, std::chrono::milliseconds(2500));
}

TEST_F(ToolProcess, TalkativeToolIsCutOff) {
  put_file(store_ / "behaviour", "flood");
  put_file(dir_ / "scan.pdf.sig", "x");
  auto [ctx, cancel] = ctx_.with_timeout(std::chrono::seconds(60));
  auto v = provider()->verify(ctx, data_, (dir_ / "scan.pdf.sig").string());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "КриптоПро вернул слишком длинный ответ");
  // It was read to its end and exited by itself, not stopped by the deadline.
  EXPECT_FALSE(ctx.done());
}

}  // namespace
}  // namespace orvane::signature
