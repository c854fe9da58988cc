/*
 * Starts a bridge and talks to it over page connections, checking the replies to malformed, known,
 * unknown, queued and oversized messages. SetUp starts a new bridge for each test and keeps the
 * address it reports, which Page::open needs. Comparing a reply with a whole expected object also
 * catches a missing or extra key.
 */
#include <gtest/gtest.h>

#include <string>

#include "fendix/bridge/bridge.h"
#include "support/bridge_test_client.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

using testing::Page;
using testing::Received;

using orvane::testing::parse_or_die;

const json::Value kAgentError =
    parse_or_die(R"({"cmd":"error","mess":"Некорректная команда агента"})");
// Both version values are written out here, so a change in what the bridge reports needs a change
// to this line.
const json::Value kStatusWithoutSession =
    parse_or_die(R"({"cmd":"changeStatus","version":58,"appVersion":"3.0.5","connect":false})");

class BridgeMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = Bridge::create(testing::loopback_config());
    ASSERT_TRUE(bridge_->start());
    address_ = bridge_->status().address;
  }

  std::shared_ptr<Bridge> bridge_;
  std::string address_;
};

TEST_F(BridgeMessages, AnythingButOneJsonObjectGetsTheAgentErrorAndTheConnectionStays) {
  auto page = Page::open(address_);
  ASSERT_NE(page, nullptr);
  const std::string cases[] = {
      "null",
      R"({"cmd":"getStatus"}{"cmd":"getStatus"})",
      R"({"cmd":"getStatus"} [])",
      "[]",
      R"("getStatus")",
      "42",
      "",
      "getStatus",
      R"({"cmd":)",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(page->send(text));
    EXPECT_EQ(page->receive_json(), kAgentError);
    // Still open, and still answering.
    ASSERT_TRUE(page->send(R"({"cmd":"getStatus"})"));
    // A second reply to the bad text would be read here and fail the comparison, so two objects in
    // one message must get a single error.
    EXPECT_EQ(page->receive_json(), kStatusWithoutSession);
  }
}

TEST_F(BridgeMessages, RepliesEchoOnlyWellFormedAttemptIds) {
  auto page = Page::open(address_);
  ASSERT_NE(page, nullptr);
  const std::string longest(80, 'a');
  const struct {
    const char* name;
    json::Value attempt;  // null: no "attemptId" key
    bool echoed;
  } cases[] = {
      {"letters, digits, dash and underscore", "Ab-9_z", true},
      {"80 characters", longest, true},
      {"81 characters", longest + "b", false},
      {"with a space", "a b", false},
      {"with a slash", "a/b", false},
      {"empty", "", false},
      {"absent", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id has to come back with an error as well as with a status, hence one known and one
    // unknown command.
    for (const char* command : {"getStatus", "noSuchCommand"}) {
      json::Value message = json::Object{};
      message.set("cmd", command);
      if (!c.attempt.is_null()) message.set("attemptId", c.attempt);
      ASSERT_TRUE(page->send(json::write(message)));

      json::Value expected = std::string_view(command) == "getStatus"
                                 ? kStatusWithoutSession
                                 : parse_or_die(R"({"cmd":"error","mess":"неизвестная команда Fendix"})");
      if (c.echoed) expected.set("attemptId", c.attempt);
      EXPECT_EQ(page->receive_json(), expected) << command;
    }
  }
}

TEST_F(BridgeMessages, RepliesKeepTheOrderOfTheMessages) {
  auto page = Page::open(address_);
  ASSERT_NE(page, nullptr);
  constexpr int kCount = 200;
  // All 200 messages go out before the first reply is read, so replies may pile up and must still
  // come back as a0 to a199.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(page->send(R"({"cmd":"getStatus","attemptId":"a)" + std::to_string(i) + R"("})"));
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(page->receive_json().get("attemptId"), json::Value("a" + std::to_string(i)));
  }
}

TEST_F(BridgeMessages, AMessageOverTheLimitEndsTheConnection) {
  constexpr size_t kLimit = 1048576;
  // {"cmd":"x","pad":"..."} padded to the exact size wanted.
  auto message_of_size = [](size_t size) {
    const std::string head = R"({"cmd":"x","pad":")";
    const std::string tail = R"("})";
    // The head takes 18 characters and the tail 2, so a size of 1048576 needs 1048556 of padding.
    // A size below 20 would wrap around, because size_t is unsigned.
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };

  auto at_limit = Page::open(address_);
  ASSERT_NE(at_limit, nullptr);
  ASSERT_TRUE(at_limit->send(message_of_size(kLimit)));
  EXPECT_EQ(at_limit->receive_json().get("mess"), json::Value("неизвестная команда Fendix"));

  auto over_limit = Page::open(address_);
  ASSERT_NE(over_limit, nullptr);
  (void)over_limit->send(message_of_size(kLimit + 1));
  EXPECT_EQ(over_limit->receive().kind, Received::Kind::ended);
  // The page at the limit is still connected, so the count must settle at 1, not 0. It is polled
  // because the bridge may drop the other page a little later than the client sees the end.
  EXPECT_TRUE(testing::eventually([&] { return bridge_->status().browsers == 1; }));
}

}  // namespace
}  // namespace orvane::fendix
