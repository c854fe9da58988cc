#include "fendix/session/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/http_server.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"
#include "support/result_matchers.h"

namespace orvane::fendix {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::HttpExchange;
using orvane::testing::HasMessage;
using orvane::testing::IsOk;
using orvane::testing::IsOkAndHolds;
using ::testing::Not;

class Transport : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    SessionOverFakeServer::SetUp();
    // Without the final slash: the endpoint rule adds it.
    session_.fgis_base = server_->base_url() + "/fgis";
    session_.fgis_headers = {{"Authorization", "Bearer key"}, {"lkId", "7"}, {"orgId", "9"}};
    session_.orvane_headers = {{"Auth", "a"}, {"TokenID", "t"}};
  }

  // The request procedure itself, whose output a test may fill beforehand.
  Result<void> get_fgis(std::string_view path, json::Value* out,
                        const Context& ctx = Context::background()) {
    return send_request(session_, ctx,
                        TransportRequest{.method = "GET",
                                         .remote = Remote::fgis,
                                         .path = std::string(path),
                                         .output = out,
                                         .limit = kRequestLimit});
  }
};

TEST_F(Transport, PathsAndBasesFollowTheEndpointRule) {
  server_->answer_json("*", "*", 200, json::Object{});
  const struct {
    std::string base;
    const char* path;
    const char* reached;  // the path the server saw, or null
    const char* error;
  } cases[] = {
      {server_->base_url() + "/fgis", "lk/api/account", "/fgis/lk/api/account", nullptr},
      {server_->base_url() + "/fgis//", "/lk/api/account", "/fgis/lk/api/account", nullptr},
      {server_->base_url(), "api/v1/x?page=2", "/api/v1/x", nullptr},
      {server_->base_url() + "/fgis", "//127.0.0.1/x", nullptr, "ожидается относительный путь к API"},
      {server_->base_url() + "/fgis", "a/../../x", nullptr, "некорректный путь к API"},
      {"http://fgis.example:" + std::to_string(server_->port()), "x", nullptr, "некорректный адрес API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    server_->clear_requests();
    session_.fgis_base = c.base;
    json::Value out;
    auto r = get_fgis(c.path, &out);
    if (c.reached) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(server_->requests().size(), 1u);
      EXPECT_EQ(server_->requests()[0].path, c.reached);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(server_->requests().empty());
    }
  }
}

// An answer's body: `head`, then `spaces` blanks, then `tail`. The blanks
// are streamed, so the sizes around the limit cost no memory on either side.
struct Body {
  std::string head{};
  size_t spaces = 0;
  std::string tail{};
};

TEST_F(Transport, AnswersAreDecodedOrRefusedByStatusSizeAndSyntax) {
  const size_t cap = kAnswerLimit;
  const json::Value untouched = json::Object{{"untouched", true}};

  const struct {
    const char* name;
    int status;
    Body body;
    const char* error;      // null: success
    int http_status;        // of the error, 0 when none
    const char* error_body;  // the error's decoded body, null when absent
    std::optional<json::Value> output;  // after success
  } cases[] = {
      {"an object", 200, {R"({"id":12345678901234567890})"}, nullptr, 0, nullptr,
       json::parse(R"({"id":12345678901234567890})").value()},
      {"an empty answer", 200, {}, nullptr, 0, nullptr, untouched},
      {"white space only", 200, {" \r\n"}, nullptr, 0, nullptr, untouched},
      {"exactly at the limit", 200, {"[1", cap - 3, "]"}, nullptr, 0, nullptr, json::Value(json::Array{1})},
      {"a second value", 200, {"{}{}"}, "сервер вернул некорректный JSON", 0, nullptr, std::nullopt},
      {"cut short", 200, {R"({"a":)"}, "сервер вернул некорректный JSON", 0, nullptr, std::nullopt},
      {"past the limit", 200, {"[1,", cap, "2]"}, "ответ сервера превышает допустимый размер", 0, nullptr,
       std::nullopt},
      {"malformed and past the limit", 200, {"{}{}", cap}, "ответ сервера превышает допустимый размер", 0,
       nullptr, std::nullopt},
      {"an error with an object", 500, {R"({"message":"нет"} and more)"}, "Сервер вернул HTTP 500", 500,
       R"({"message":"нет"})", std::nullopt},
      {"an error with an array", 404, {"[1]"}, "Сервер вернул HTTP 404", 404, nullptr, std::nullopt},
      {"an error object past its limit", 400, {R"({"message":")", kErrorBodyLimit, "\"}"},
       "Сервер вернул HTTP 400", 400, nullptr, std::nullopt},
      {"a redirect", 302, {}, "Сервер вернул HTTP 302", 302, nullptr, std::nullopt},
  };
  server_->answer("GET", "/fgis/elsewhere", 200, "{}");
  // The handler owns what it writes: after the client gives up on an answer,
  // the server may still be writing it while the next case (or the end of the
  // test) has moved on.
  auto blanks = std::make_shared<const std::string>(65536, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->route("GET", "/fgis/x", [b = c.body, status = c.status, blanks](HttpExchange& ex) {
      ex.begin(status, {{"Location", "/fgis/elsewhere"}}, b.head.size() + b.spaces + b.tail.size());
      ex.write(b.head);
      for (size_t left = b.spaces; left > 0;) {
        const size_t n = std::min(left, blanks->size());
        if (!ex.write(std::string_view(*blanks).substr(0, n))) return;
        left -= n;
      }
      ex.write(b.tail);
      ex.end();
    });
    json::Value out = untouched;
    auto r = get_fgis("x", &out);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(out == *c.output);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    const HttpFailure* http = r.error().http();
    EXPECT_EQ(http ? http->status : 0, c.http_status);
    if (http) {
      ASSERT_EQ(http->body != nullptr, c.error_body != nullptr);
      if (c.error_body) {
        EXPECT_EQ(json::write(*http->body), c.error_body);
      }
    }
  }
  EXPECT_EQ(server_->count("/fgis/elsewhere"), 0u);
}

// What a session's request gives back: the decoded answer (null for an
// empty one), the bytes as they came, or nothing when the answer is dropped.
TEST_F(Transport, SessionRequestsGiveBackTheirAnswer) {
  server_->answer("GET", "/fgis/empty", 200, "");
  server_->answer("GET", "/fgis/one", 200, R"( {"id":1} )");
  server_->answer("POST", "/lab/api/one", 200, R"({"id":1})");
  server_->answer("GET", "/fgis/page", 200, "<html>");
  const Context ctx = Context::background();
  const json::Value one = json::parse(R"({"id":1})").value();
  EXPECT_THAT(session_.fgis(ctx, "GET", "empty"), IsOkAndHolds(json::Value()));
  EXPECT_THAT(session_.fgis(ctx, "GET", "one"), IsOkAndHolds(one));
  EXPECT_THAT(session_.orvane(ctx, "one", nullptr), IsOkAndHolds(one));
  EXPECT_THAT(session_.fgis_text(ctx, "GET", "one"), IsOkAndHolds(std::string(R"( {"id":1} )")));
  EXPECT_THAT(session_.orvane_text(ctx, "one", nullptr), IsOkAndHolds(std::string(R"({"id":1})")));
  EXPECT_THAT(session_.fgis(ctx, "GET", "page"), HasMessage("сервер вернул некорректный JSON"));
  EXPECT_THAT(session_.fgis_discard(ctx, "GET", "page"), IsOk());
}

TEST_F(Transport, TheFirst401EndsTheSessionForBothPeersWithoutSendingMore) {
  const struct {
    const char* name;
    Remote first;
    Expiry mark;
  } cases[] = {{"lab server first", Remote::lab, Expiry::lab}, {"FGIS first", Remote::fgis, Expiry::fgis}};
  server_->answer("*", "/fgis/*", 401, "");
  server_->answer("*", "/lab/api/*", 401, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.expired = 0;
    server_->clear_requests();
    auto lab = [&] { return session_.orvane(Context::background(), "check", nullptr); };
    auto fgis = [&] { return session_.fgis(Context::background(), "GET", "lk/api/account"); };
    auto first = c.first == Remote::lab ? lab() : fgis();
    ASSERT_FALSE(first);
    EXPECT_EQ(session_.expired.load(), static_cast<int32_t>(c.mark));
    ASSERT_EQ(server_->requests().size(), 1u);

    for (auto& next : {fgis(), lab()}) {
      ASSERT_FALSE(next);
      ASSERT_NE(next.error().http(), nullptr);
      EXPECT_EQ(next.error().http()->status, 401);
      EXPECT_EQ(next.error().message(), "Сервер вернул HTTP 401");
    }
    // Only the first mark counts, and nothing more reached either peer.
    EXPECT_EQ(session_.expired.load(), static_cast<int32_t>(c.mark));
    EXPECT_EQ(server_->requests().size(), 1u);
  }
}

TEST_F(Transport, HeadersGoInCanonicalFormWithTheSessionsOwnForEachPeer) {
  server_->answer_json("*", "*", 200, json::Object{});
  const json::Value input = json::Object{{"columns", json::Array{"<b>"}}};
  ASSERT_THAT(session_.fgis(Context::background(), "POST", "api/v1/find", &input), IsOk());
  ASSERT_THAT(session_.orvane(Context::background(), "getList", &input), IsOk());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);

  const std::string body = R"({"columns":["\u003cb\u003e"]})";
  const fakes::Headers common = {{"Content-Type", "application/json"},
                                 {"Accept", "application/json, text/plain, */*"},
                                 {"Content-Length", std::to_string(body.size())}};
  const fakes::Headers fgis_only = {{"Authorization", "Bearer key"}, {"Lkid", "7"}, {"Orgid", "9"}};
  const fakes::Headers lab_only = {{"Auth", "a"}, {"Tokenid", "t"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(requests[i].path);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].body, body);
    const auto& own = i == 0 ? fgis_only : lab_only;
    const auto& other = i == 0 ? lab_only : fgis_only;
    for (const auto& want : common) EXPECT_EQ(requests[i].header(want.name), want.value) << want.name;
    for (const auto& want : own) {
      // Names are compared as sent, not letter case ignored.
      auto it = std::find_if(requests[i].headers.begin(), requests[i].headers.end(),
                             [&](const fakes::Header& h) { return h.name == want.name; });
      ASSERT_NE(it, requests[i].headers.end()) << want.name;
      EXPECT_EQ(it->value, want.value);
    }
    for (const auto& absent : other) EXPECT_EQ(requests[i].header(absent.name), "") << absent.name;
  }

  const struct {
    const char* in;
    const char* out;
  } names[] = {{"lkId", "Lkid"}, {"TokenID", "Tokenid"}, {"x-orvane-fendix-version", "X-Orvane-Fendix-Version"},
               {"content-TYPE", "Content-Type"}, {"bad name", "bad name"}};
  for (const auto& n : names) EXPECT_EQ(canonical_header_name(n.in), n.out);
}

TEST_F(Transport, DownloadsStreamToTheWriterAndStopAtOnceWhenCancelled) {
  const std::string payload(5'000'000, 'p');
  server_->route("POST", "/lab/api/file", [&](HttpExchange& ex) {
    ex.discard();
    ex.begin(200, {}, payload.size());
    for (size_t i = 0; i < payload.size(); i += 65536) ex.write(std::string_view(payload).substr(i, 65536));
    ex.end();
  });
  server_->route("POST", "/lab/api/slow", [](HttpExchange& ex) {
    ex.discard();
    ex.begin(200, {}, std::nullopt);
    while (ex.write("x") && ex.sleep(20ms)) {
    }
  });
  const json::Value input = json::Object{{"id", 1}};

  std::string received;
  size_t pieces = 0;
  net::Writer keep = [&](std::string_view d) -> Result<void> {
    received += d;
    ++pieces;
    return ok();
  };
  ASSERT_TRUE(session_.orvane_download(Context::background(), "file", &input, keep));
  EXPECT_TRUE(received == payload);
  EXPECT_GT(pieces, 1u);

  net::Writer refuse = [](std::string_view) -> Result<void> { return fail("диск заполнен"); };
  auto refused = session_.orvane_download(Context::background(), "file", &input, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "диск заполнен");

  auto [ctx, cancel] = Context::background().with_cancel();
  Clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = Clock::now();
    cancel();
  });
  size_t slow_bytes = 0;
  net::Writer count = [&](std::string_view d) -> Result<void> {
    slow_bytes += d.size();
    return ok();
  };
  auto r = session_.orvane_download(ctx, "slow", &input, count);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::cancelled));
  EXPECT_GT(slow_bytes, 0u);
  EXPECT_LT(returned - cancelled_at, 200ms);
}

TEST_F(Transport, FormsStreamTheirFilesWithTheDeclaredSizes) {
  server_->route("POST", "/fgis/upload", [](HttpExchange& ex) {
    const std::string body = ex.body();
    ex.respond_json(200, json::Object{{"received", static_cast<int64_t>(body.size())}});
  });
  const struct {
    const char* name;
    std::map<std::string, std::string> fields;
    std::string content;
    int64_t declared;  // -1: no file at all
    const char* error;
    bool chunked;
  } cases[] = {
      {"fields only", {{"a", "1"}, {"b", "2"}}, "", -1, nullptr, false},
      {"declared size", {{"a", "1"}}, std::string(10, 'x'), 10, nullptr, false},
      {"unknown size", {}, std::string(10, 'x'), 0, nullptr, true},
      {"one byte more than declared", {}, std::string(11, 'x'), 10,
       "размер файла для ФГИС не совпадает с заявленным", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    std::map<std::string, Upload> files;
    if (c.declared >= 0) {
      files["file"] = Upload{.name = "scan.pdf", .reader = net::string_reader(c.content), .content_type = "", .size = c.declared};
    }
    auto r =
        session_.fgis_form(Context::background(), "POST", "upload", c.fields, std::move(files));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const auto seen = server_->requests().at(0);
    EXPECT_TRUE(seen.header("Content-Type").starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(r->get("received").number_text(), std::to_string(seen.body_size));
    EXPECT_EQ(seen.header("Transfer-Encoding") == "chunked", c.chunked);
    if (!c.chunked) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body_size));
    }
    for (const auto& [name, value] : c.fields) {
      EXPECT_NE(seen.body.find("name=\"" + name + "\"\r\n\r\n" + value + "\r\n"), std::string::npos);
    }
    if (c.declared >= 0) {
      EXPECT_NE(seen.body.find(c.content + "\r\n--"), std::string::npos);
    }
  }
}

// Keeps what the capture hooks are told.
struct Recorded {
  std::vector<ExchangeStart> starts;
  std::vector<std::string> events;
};

class TestRecorder : public ExchangeRecorder {
 public:
  explicit TestRecorder(Recorded& r) : r_(r) {}
  std::unique_ptr<ExchangeObserver> begin(const ExchangeStart& start) override {
    r_.starts.push_back(start);
    struct Observer : ExchangeObserver {
      explicit Observer(Recorded& r) : r(r) {}
      void answer_head(int status, const net::HttpHeaders&) override {
        r.events.push_back("head " + std::to_string(status));
      }
      void answer_body(std::string_view chunk) override { r.events.push_back("body " + std::string(chunk)); }
      void answer_value(const json::Value& v) override { r.events.push_back("value " + json::write(v)); }
      void no_answer(const Error&) override { r.events.push_back("no answer"); }
      void finished(const Result<void>& result) override {
        r.events.push_back(result ? "finished" : "finished: " + result.error().message());
      }
      Recorded& r;
    };
    return std::make_unique<Observer>(r_);
  }

 private:
  Recorded& r_;
};

TEST_F(Transport, TheCaptureFollowsEveryFgisRequestAndNoOther) {
  Recorded rec;
  const Context ctx = Context::background().with_value(
      kExchangeRecorder, std::shared_ptr<ExchangeRecorder>(std::make_shared<TestRecorder>(rec)));
  server_->answer("POST", "/fgis/ok", 200, R"({"id":5})");
  server_->answer("GET", "/fgis/gone", 200, "{}");
  server_->fault("GET", "/fgis/gone", Fault{.drop_before = true});
  server_->answer("POST", "/lab/api/x", 200, "{}");
  const json::Value input = json::Object{{"q", 1}};

  ASSERT_THAT(session_.fgis(ctx, "POST", "ok", &input), IsOk());
  ASSERT_THAT(session_.fgis(ctx, "GET", "gone"), Not(IsOk()));
  ASSERT_THAT(session_.orvane(ctx, "x", &input), IsOk());

  ASSERT_EQ(rec.starts.size(), 2u);
  EXPECT_EQ(rec.starts[0].method, "POST");
  EXPECT_EQ(rec.starts[0].url, server_->base_url() + "/fgis/ok");
  EXPECT_EQ(rec.starts[0].json_body, R"({"q":1})");
  EXPECT_EQ(*net::find_header(rec.starts[0].headers, "Lkid"), "7");
  const std::vector<std::string> expected = {
      "head 200", R"(body {"id":5})", R"(value {"id":5})", "finished",
      "no answer", "finished: не удалось выполнить защищённый запрос"};
  EXPECT_EQ(rec.events, expected);
}

TEST(ValidFgisObject, TellsSuccessFromFailure) {
  const struct {
    const char* json;
    bool valid;
  } cases[] = {
      {R"({"id":1})", true},
      {R"({"ok":true,"success":1,"error":"","status":"done"})", true},
      {R"({"error":null,"status":399})", true},
      {R"({"error":false,"status":"-500"})", true},
      {"{}", false},
      {"[1]", false},
      {R"({"ok":false})", false},
      {R"({"success":false})", false},
      {R"({"error":"нет доступа"})", false},
      {R"({"error":true})", false},
      {R"({"error":{}})", false},
      {R"({"status":400})", false},
      {R"({"status":" 00500 "})", false},
      {R"({"status":123456789012345678901234567890})", false},
      {R"({"status":"FAILED"})", false},
      {R"({"status":"Error"})", false},
      {R"({"status":"fail"})", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(valid_fgis_object(*v), c.valid) << c.json;
  }
}

}  // namespace
}  // namespace orvane::fendix
