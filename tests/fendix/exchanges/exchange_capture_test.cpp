/*
 * Checks what is remembered of requests to FGIS and what must be kept out of that memory. The
 * bounded log and the slot for the latest protocol request are first tried alone, then hung on a
 * Context and filled by the session's transport talking to a fake HTTP server. The log hands out
 * an id and a generation on append, and a later update must present both. Credentials are known
 * from the session's headers, and their values must not turn up in a record, whichever part of the
 * exchange they came through.
 */
#include "fendix/exchanges/exchange_capture.h"

#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "fendix/session/session.h"
#include "fendix/session_fixture.h"

namespace orvane::fendix {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::HttpExchange;
using fakes::HttpServer;

// The same text is set in the session's header, echoed by the fake server and searched for in the
// records, so all three must use this constant.
constexpr std::string_view kBearerToken = "sess10nT0kenQ";

// The number goes into the path, which is how the tests tell which exchanges were kept.
FgisExchange numbered(int n) {
  FgisExchange e;
  e.technical.method = "GET";
  e.technical.path = "/api/" + std::to_string(n);
  e.response_body = "ok";
  return e;
}

TEST(ExchangeLog, KeepsTheNewestSixteenBehindAMarkerOfWhatWasDropped) {
  auto log = std::make_shared<ExchangeLog>();
  // Twenty go in and sixteen stay, so 20 - 16 = 4 are dropped and the oldest one left is number 5.
  // The marker comes on top of the sixteen, which makes 17 records.
  for (int i = 1; i <= 20; ++i) log->append(numbered(i));
  const auto records = log->take();
  ASSERT_EQ(records.size(), 17u);
  EXPECT_EQ(json::write(records[0]),
            R"({"responseBody":"Пропущено обменов в начале: 4.","omitted":4})");
  EXPECT_EQ(json::text_of(records[1], "path"), "/api/5");
  EXPECT_EQ(json::text_of(records[16], "path"), "/api/20");
  // What is taken is gone, and the count of dropped ones starts again.
  EXPECT_TRUE(log->take().empty());
}

TEST(ExchangeLog, StaysWithinItsByteBudget) {
  auto log = std::make_shared<ExchangeLog>();
  FgisExchange big = numbered(0);
  big.response_body.assign(700000, 'x');
  // Four bodies are far below the limit of sixteen, so only their size can push any out. Two of
  // them make 1,400,000 bytes and fit; a third would make 2,100,000 and does not.
  for (int i = 0; i < 4; ++i) log->append(big);
  const auto records = log->snapshot();
  ASSERT_EQ(records.size(), 3u);  // the marker and the two newest
  EXPECT_EQ(records[0].omitted, 2);
}

TEST(ExchangeLog, AnExchangeFinishingAfterItsCommandEndedIsDropped) {
  auto log = std::make_shared<ExchangeLog>();
  // append gives the id first and the generation second, while update takes the generation first.
  // Mind the order when copying this.
  const auto [id, generation] = log->append(numbered(1));
  log->reset();  // the command ended
  log->append(numbered(2));
  FgisExchange late = numbered(1);
  late.response_body = "late";
  // The update carries the generation from before reset(), so it must have no effect: it may
  // neither overwrite the new command's exchange nor be added beside it.
  log->update(generation, id, late);
  const auto records = log->snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].technical.path, "/api/2");
}

TEST(ProtocolTechnical, FollowsOnlyProtocolRequests) {
  // Method and route count together: PUT on the protocols route is not followed. A leading slash
  // makes no difference, and a protocol number with a leading zero, 012, does not pass for a
  // number.
  const struct {
    const char* method;
    const char* route;
    bool followed;
  } cases[] = {
      {"GET", "api/v1/rpi/common/protocols/12/send", true},
      {"DELETE", "api/v1/rpi/common/protocols/12", true},
      {"POST", "/api/v1/rpi/common/showcases/get", true},
      {"POST", "api/v1/storage/common/files", true},
      {"PUT", "api/v1/rpi/common/protocols", false},
      {"GET", "api/v1/rpi/common/protocols/012", false},
      {"GET", "lk/api/account", false},
  };
  // One slot serves every case, so the PUT case, coming straight after a followed POST, also shows
  // that a request not followed empties the slot. Method and path are there as soon as start()
  // returns, before any answer.
  ProtocolTechnical slot;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route);
    const auto observer = slot.start(c.method, c.route, {});
    EXPECT_EQ(observer != nullptr, c.followed);
    const RequestTechnical last = slot.last();
    EXPECT_EQ(last.method, c.followed ? c.method : "");
    EXPECT_EQ(last.path.empty(), !c.followed);
  }
}

TEST(TechnicalIds, RefuseCredentialsAndOddShapes) {
  // A candidate is refused if a credential occurs anywhere inside it, not only if it equals one,
  // and the next candidate is then tried. Otherwise it may have up to 64 characters, with no space
  // and no leading hyphen. If none is acceptable the result is empty.
  const std::vector<std::string> credentials = {"Bearer abcTOKEN", "abcTOKEN"};
  EXPECT_EQ(first_technical_id({"x-abcTOKEN-1", "req_42"}, credentials), "req_42");
  EXPECT_EQ(first_technical_id({"-lead", "has space", std::string(65, 'a')}, credentials), "");
  EXPECT_EQ(first_technical_id({std::string(64, 'a')}, credentials), std::string(64, 'a'));
}

// The real transport against a fake FGIS, with a recorder in the context and
// time that passes only when a test moves it.
class Capture : public SessionOverFakeServer {
 protected:
  void SetUp() override {
    // The base fixture must be set up first; the headers below are then put on its session.
    SessionOverFakeServer::SetUp();
    session_.fgis_headers = {{"Authorization", "Bearer " + std::string(kBearerToken)}};
    session_.orvane_headers = {{"Auth", "labAuthSecret77"}, {"TokenID", "labTokenId88"}};
    // The transport finds the recorder through the Context, so a call made with another Context
    // would not reach this log. log_ keeps its own type so that a test can take() what was
    // recorded.
    ctx_ = Context::background(clock_).with_value(kExchangeRecorder,
                                                  std::static_pointer_cast<ExchangeRecorder>(log_));
  }

  std::vector<json::Value> take() { return log_->take(); }

  std::shared_ptr<ExchangeLog> log_ = std::make_shared<ExchangeLog>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Context ctx_ = Context::background();
};

TEST_F(Capture, RecordsWhatFgisAnsweredWithItsIdentifiersAndNoCredential) {
  server_->route("POST", "/fgis/api/v1/rpi/common/protocols", [](HttpExchange& ex) {
    ex.body();
    ex.respond(422, R"({"message":"Ошибка","requestId":"body-req-1","token":"labAuthSecret77"})",
               {{"Content-Type", "application/json; charset=utf-8"},
                {"X-Request-ID", std::string(kBearerToken)},
                {"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  });
  server_->answer("GET", "/fgis/files/1", 200, "%PDF-1.4 binary",
                  {{"Content-Type", "application/pdf"}});
  // The password equals the TokenID header's value and must be masked for that reason, while the
  // login stays readable. Other credentials travel in the query, the answer's header and its body.
  const json::Value input = json::Object{{"login", "ivanov"}, {"password", "labTokenId88"}};
  auto created =
      session_.fgis(ctx_, "POST", "api/v1/rpi/common/protocols?key=labAuthSecret77", &input);
  ASSERT_FALSE(created);
  ASSERT_TRUE(session_.fgis_discard(ctx_, "GET", "files/1"));

  const auto records = take();
  ASSERT_EQ(records.size(), 2u);
  const json::Value& refused = records[0];
  // The recorded path has neither the fake server's /fgis prefix nor the query. The trace ID is
  // the second part of the Traceparent header, and the content type loses its charset.
  EXPECT_EQ(json::text_of(refused, "method"), "POST");
  EXPECT_EQ(json::text_of(refused, "path"), "/api/v1/rpi/common/protocols");
  EXPECT_EQ(json::text_of(refused, "status"), "422");
  // The header's ID was the bearer token; the body's one is taken instead.
  EXPECT_EQ(json::text_of(refused, "requestId"), "body-req-1");
  EXPECT_EQ(json::text_of(refused, "traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(json::text_of(refused, "contentType"), "application/json");
  EXPECT_NE(json::text_of(refused, "requestBody").find("ivanov"), std::string::npos);
  EXPECT_NE(json::text_of(refused, "responseBody").find("Ошибка"), std::string::npos);

  const json::Value& pdf = records[1];
  EXPECT_EQ(json::text_of(pdf, "contentType"), "application/pdf");
  EXPECT_EQ(json::text_of(pdf, "responseBody"), "Двоичное тело ответа скрыто.");

  // Everything is written out as one text, so a credential left in any member would be found.
  const std::string every_byte = json::write(json::Value(json::Array(records)));
  for (std::string_view secret :
       {kBearerToken, std::string_view("labAuthSecret77"), std::string_view("labTokenId88")}) {
    EXPECT_EQ(every_byte.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Capture, RequestsWithoutAnAnswerSayWhy) {
  server_->route("GET", "/fgis/slow", [](HttpExchange& ex) { ex.sleep(5s); });
  // The time limit runs out while FGIS holds the request. The handler keeps
  // the clock alive: what advance() sets off lets the test end meanwhile.
  server_->route("GET", "/fgis/stall", [clock = clock_](HttpExchange& ex) {
    // The manual clock moves by exactly the 100ms limit, and only once the request has reached the
    // server, so the limit cannot run out earlier.
    clock->advance(100ms);
    ex.sleep(5s);
  });
  // A server is started only to learn a free port and then closed, so nothing listens there and a
  // connection is refused.
  auto closed = HttpServer::start();
  const uint16_t refused_port = closed->port();
  closed.reset();

  const struct {
    const char* name;
    std::function<Result<void>()> run;
    const char* text;
  } cases[] = {
      {"cancelled",
       [&] {
         auto [c, cancel] = ctx_.with_cancel();
         std::thread later([cancel = cancel] {
           std::this_thread::sleep_for(100ms);
           cancel();
         });
         auto r = session_.fgis_discard(c, "GET", "slow");
         // The thread must be joined before it goes out of scope, because destroying a joinable
         // std::thread ends the program.
         later.join();
         return r;
       },
       "Ответ ФГИС не получен. Запрос отменён."},
      {"deadline",
       [&] {
         auto [c, cancel] = ctx_.with_timeout(100ms);
         auto r = session_.fgis_discard(c, "GET", "stall");
         // Called after the request has returned, so cancelling cannot be what ended it.
         cancel();
         return r;
       },
       "Ответ ФГИС не получен. Истекло время ожидания."},
      {"refused",
       [&] {
         // This changes the session's address for the rest of the test, so the case has to stay
         // last: the routes above can no longer be reached after it.
         session_.fgis_base = "http://127.0.0.1:" + std::to_string(refused_port) + "/";
         return session_.fgis_discard(ctx_, "GET", "x");
       },
       "Ответ ФГИС не получен. Ошибка соединения."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.run());
    const auto records = take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(json::text_of(records[0], "method"), "GET");
    // Without an answer the status member is absent, not zero.
    EXPECT_EQ(records[0].find("status"), nullptr);
    EXPECT_EQ(json::text_of(records[0], "responseBody"), c.text);
  }
}

TEST_F(Capture, TheTechnicalSlotKeepsTheLastProtocolRequest) {
  server_->answer("POST", "/fgis/api/v1/rpi/common/protocols", 500,
                  R"({"error":{"traceId":"trace-9"}})",
                  {{"Content-Type", "application/json"}, {"X-Request-ID", "req-7"}});
  server_->answer("GET", "/fgis/lk/api/account", 200, "{}");
  auto slot = std::make_shared<ProtocolTechnical>();
  // Derived from ctx_, so the slot is added to the recorder and does not replace it.
  const Context ctx = ctx_.with_value(kProtocolTechnical, slot);
  const json::Value input = json::Object{};

  ASSERT_FALSE(session_.fgis(ctx, "POST", "api/v1/rpi/common/protocols", &input));
  const json::Value kept = to_json(slot->last());
  EXPECT_EQ(json::write(kept),
            R"({"method":"POST","path":"/api/v1/rpi/common/protocols","status":500,)"
            R"("requestId":"req-7","traceId":"trace-9","contentType":"application/json"})");

  // Any other FGIS request clears it.
  ASSERT_TRUE(session_.fgis(ctx, "GET", "lk/api/account"));
  EXPECT_TRUE(slot->last().empty());
}

TEST_F(Capture, AProtocolRequestKeepsErrorBodiesFgisGivesInOtherShapes) {
  // For a protocol request a JSON list is wrapped under "errors" and plain text under "message",
  // so the kept body is an object in each case that has one. An HTML page is dropped, and an
  // object is kept as it came.
  const struct {
    const char* media;
    const char* body;
    const char* kept;  // null: no body
  } cases[] = {
      {"application/json", R"([{"message":"x"}])", R"({"errors":[{"message":"x"}]})"},
      {"text/plain", "Service unavailable", R"({"message":"Service unavailable"})"},
      {"text/html", "<html><body>Service unavailable</body></html>", nullptr},
      {"application/json", R"({"message":"y"})", R"({"message":"y"})"},
  };
  auto slot = std::make_shared<ProtocolTechnical>();
  const Context ctx = ctx_.with_value(kProtocolTechnical, slot);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->answer("GET", "/fgis/api/v1/rpi/common/protocols/5", 503, c.body,
                    {{"Content-Type", c.media}});
    server_->answer("GET", "/fgis/other", 503, c.body, {{"Content-Type", c.media}});
    auto r = session_.fgis_discard(ctx, "GET", "api/v1/rpi/common/protocols/5");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().http(), nullptr);
    const auto& body = r.error().http()->body;
    EXPECT_EQ(body ? json::write(*body) : std::string("none"), c.kept ? c.kept : "none");
    // Other requests keep only a JSON object.
    auto other = session_.fgis_discard(ctx, "GET", "other");
    ASSERT_FALSE(other);
    // Of the four bodies only the last begins with a brace, so it is the only one expected to
    // survive on the other route.
    EXPECT_EQ(other.error().http()->body != nullptr, std::string_view(c.body).starts_with("{"));
  }
}

TEST(RedactProtocolError, MasksEveryCredentialLongestFirst) {
  Session session;
  session.fgis_headers = {{"Authorization", "Bearer abc123"}};
  session.orvane_headers = {{"Token", "zzz"}};
  // The whole header value and the bare token after "Bearer" both count as credentials. Were the
  // shorter one masked first, the longer would no longer match and "Bearer [скрыто]" would be left
  // behind.
  EXPECT_EQ(redact_protocol_error(session, "Bearer abc123 / abc123 / zzz!"),
            "[скрыто] / [скрыто] / [скрыто]!");
  EXPECT_EQ(redact_protocol_error(Session{}, "abc123"), "abc123");
}

}  // namespace
}  // namespace orvane::fendix
