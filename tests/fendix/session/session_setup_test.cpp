#include "fendix/session/session_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "base/ids.h"
#include "fakes/labsim.h"

namespace orvane::fendix {
namespace {

using fakes::Fault;
using fakes::LabSim;
using fakes::LoggedRequest;
using fakes::SimAccount;
using fakes::SimLab;

json::Value org(std::string_view id, std::string_view name, std::string_view number) {
  json::Value o = json::Object{};
  o.set("id", id);
  o.set("name", name);
  o.set("documentNumber", number);
  return o;
}

std::string code_of(const json::Value& doc) { return base64_encode(json::write(doc)); }

class SessionSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = LabSim::start();
    auto client = net::HttpClient::create({.proxy_from_environment = false});
    ASSERT_TRUE(client);
    client_ = *client;
    config_.app_version = "3.0.5";
    config_.root = "/nonexistent/root";
    config_.fgis_base = sim_->fgis_base();
    config_.allowed_origins = {sim_->lab_origin()};
    config_.on_event = [this](const Event& e) { events_.push_back(e); };
  }

  Result<std::shared_ptr<Session>> connect(const json::Value& message,
                                           const Context& ctx = Context::background()) {
    return set_up_session(ctx, message, client_, config_);
  }

  std::vector<LoggedRequest> fgis_requests() const { return sim_->fgis().requests(); }
  size_t requests_seen() const {
    return sim_->fgis().requests().size() + sim_->lab().requests().size();
  }

  std::unique_ptr<LabSim> sim_;
  std::shared_ptr<const net::HttpClient> client_;
  SetupConfig config_;
  std::vector<Event> events_;
};

TEST_F(SessionSetup, ConnectsTheSimulatedLabAndSendsEachPeerItsHeaders) {
  auto session = connect(sim_->connect_message());
  ASSERT_TRUE(session) << session.error().message();
  const Session& s = **session;
  EXPECT_EQ(s.api, sim_->lab_api());
  EXPECT_EQ(s.fgis_base, sim_->fgis_base());
  EXPECT_EQ(s.root, config_.root);
  EXPECT_EQ(s.server_version, "10.0.0040");
  EXPECT_EQ(s.minimum_fendix_version, "3.0.0");
  EXPECT_EQ(json::text_of(s.organization, "id"), "7701");
  EXPECT_EQ(json::text_of(s.organization, "name"), "Испытательная лаборатория «Сим»");
  EXPECT_EQ(s.showcase_id, "104501");
  EXPECT_EQ(json::text_of(s.company, "id"), "104501");
  EXPECT_FALSE(s.is_expired());

  // The account, the register search and the card, in that order, each
  // with the account's headers under their canonical names.
  const auto fgis = fgis_requests();
  ASSERT_EQ(fgis.size(), 3u);
  EXPECT_EQ(fgis[0].target, "/lk/api/account");
  EXPECT_EQ(fgis[1].target, "/api/v1/ral/common/showcases/get");
  EXPECT_EQ(fgis[2].target, "/api/v1/ral/common/companies/104501");
  auto search = json::parse(fgis[1].body);
  ASSERT_TRUE(search);
  EXPECT_EQ(json::write(*search),
            R"({"columns":[{"name":"regNumber","search":"RA.RU.21СМ01","type":0}]})");
  for (const LoggedRequest& r : fgis) {
    SCOPED_TRACE(r.target);
    auto sent = [&](std::string_view name) {
      for (const auto& h : r.headers) {
        if (h.name == name) return h.value;
      }
      return std::string("(not sent as " + std::string(name) + ")");
    };
    EXPECT_EQ(sent("Authorization"), "Bearer sim-fgis-key");
    EXPECT_EQ(sent("Lkid"), "5001");
    EXPECT_EQ(sent("Orgid"), "7701");
    EXPECT_EQ(sent("Accept"), "application/json, text/plain, */*");
    EXPECT_EQ(r.header("Auth"), "") << "lab server headers stay with the lab server";
  }

  const auto lab = sim_->lab().requests();
  ASSERT_EQ(lab.size(), 1u);
  EXPECT_EQ(lab[0].method, "POST");
  EXPECT_EQ(lab[0].target, "/api/system/sync");
  EXPECT_EQ(lab[0].header("Auth"), "sim-auth");
  EXPECT_EQ(lab[0].header("X-Orvane-Fendix-Version"), "3.0.5");
  EXPECT_EQ(lab[0].header("Authorization"), "") << "the FGIS token stays with FGIS";
  EXPECT_EQ(lab[0].body, R"({"fendix":{"version":"3.0.5"}})");
  EXPECT_TRUE(events_.empty());
}

TEST_F(SessionSetup, TokenHeadersGoTogetherUnderCanonicalNames) {
  json::Value message = sim_->connect_message();
  json::Value head = json::Object{};
  head.set("tokenid", "tid");
  head.set("uid", "u1");
  head.set("token", "tok");
  message.set("head", head);
  auto session = connect(message);
  ASSERT_TRUE(session) << session.error().message();
  const auto lab = sim_->lab().requests();
  ASSERT_EQ(lab.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : lab[0].headers) names.push_back(h.name);
  for (const char* name : {"Tokenid", "Uid", "Token", "X-Orvane-Fendix-Version"}) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  }
  EXPECT_EQ(lab[0].header("Tokenid"), "tid");
  EXPECT_EQ(lab[0].header("Auth"), "");
}

// Refusals decided from the message alone: nothing reaches either peer.
TEST_F(SessionSetup, MessagesRefusedBeforeAnyRequest) {
  const std::string api = sim_->lab_api();
  const SimAccount account = sim_->accounts().front();
  const json::Value lab = LabSim::organization(sim_->labs().front());
  auto code_with = [&](json::Value orgs, std::string key = "sim-fgis-key") {
    json::Value lk = json::Object{};
    lk.set("id", "5001");
    lk.set("orgs", std::move(orgs));
    json::Value doc = json::Object{};
    doc.set("key", key);
    doc.set("lk", lk);
    return code_of(doc);
  };
  const struct {
    const char* name;
    std::function<void(json::Value&)> change;
    const char* error;
  } cases[] = {
      {"old client", [](json::Value& m) { m.set("version", "9.0.0959"); },
       "необходимо обновить клиент Orvane"},
      {"client version of another form", [](json::Value& m) { m.set("version", "10.0"); },
       "необходимо обновить клиент Orvane"},
      {"client version as a number", [](json::Value& m) { m.set("version", 10); },
       "необходимо обновить клиент Orvane"},
      {"API of an origin not allowed",
       [](json::Value& m) { m.set("api", "http://127.0.0.1:1/api/"); },
       "некорректный адрес сервера Orvane"},
      {"API path not ending in api", [&](json::Value& m) { m.set("api", api + "v1"); },
       "некорректный адрес сервера Orvane"},
      {"no lab server headers", [](json::Value& m) { m.set("head", json::Object{}); },
       "не подтверждена сессия Orvane"},
      {"token headers incomplete",
       [](json::Value& m) {
         json::Value head = json::Object{};
         head.set("TokenID", "t");
         head.set("uid", "u");
         m.set("head", head);
       },
       "не подтверждена сессия Orvane"},
      {"header with a line break",
       [](json::Value& m) {
         json::Value head = json::Object{};
         head.set("auth", "a\r\nX-Injected: 1");
         m.set("head", head);
       },
       "не подтверждена сессия Orvane"},
      {"header too long",
       [](json::Value& m) {
         json::Value head = json::Object{};
         head.set("auth", std::string(32769, 'a'));
         m.set("head", head);
       },
       "не подтверждена сессия Orvane"},
      {"code not base64", [](json::Value& m) { m.set("code", "not base64!"); },
       "некорректный код подключения ФГИС"},
      {"code of no object", [](json::Value& m) { m.set("code", base64_encode("[1]")); },
       "некорректный код подключения ФГИС"},
      {"code with organisations of the wrong kind",
       [&](json::Value& m) { m.set("code", code_with(json::Value("7701"))); },
       "некорректный код подключения ФГИС"},
      {"lab name with markup",
       [&](json::Value& m) {
         m.set("code", code_with(json::Array{org("7701", "Лаборатория <b>", "RA.RU.21СМ01")}));
       },
       "в коде подключения повреждены данные выбранной лаборатории"},
      {"register number with a line break",
       [&](json::Value& m) {
         m.set("code", code_with(json::Array{org("7701", "Лаборатория", "RA.RU\n21")}));
       },
       "в коде подключения повреждены данные выбранной лаборатории"},
      {"register number too long",
       [&](json::Value& m) {
         m.set("code", code_with(json::Array{org("7701", "Лаборатория", std::string(129, '1'))}));
       },
       "в коде подключения повреждены данные выбранной лаборатории"},
      {"no FGIS key",
       [&](json::Value& m) { m.set("code", code_with(json::Array{lab}, "")); },
       "в коде подключения отсутствуют данные выбранной лаборатории ФГИС"},
      {"lab without register number",
       [&](json::Value& m) { m.set("code", code_with(json::Array{org("7701", "Лаборатория", "")})); },
       "в коде подключения отсутствуют данные выбранной лаборатории ФГИС"},
      {"selected organisation absent",
       [](json::Value& m) { m.set("organizationId", "9999"); },
       "в коде подключения отсутствуют данные выбранной лаборатории ФГИС"},
      {"selected organisation listed twice",
       [&](json::Value& m) {
         m.set("code", code_with(json::Array{org("7701", "А", "1"), org("7701", "Б", "2")}));
         m.set("organizationId", "7701");
       },
       "организация во ФГИС определена неоднозначно"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value message = sim_->connect_message();
    c.change(message);
    auto session = connect(message);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
    EXPECT_EQ(requests_seen(), 0u);
  }
}

TEST_F(SessionSetup, OrganisationIsChosenByItsIdOrIsTheFirst) {
  SimAccount account = sim_->accounts().front();
  account.organization_ids.push_back("7702");
  const SimLab first = sim_->labs().front();
  sim_->clear();
  sim_->add_lab(first);
  sim_->add_lab({.organization_id = "7702",
                 .name = "Вторая лаборатория",
                 .document_number = "RA.RU.21ВТ02",
                 .showcase_ids = {"104502"}});
  sim_->add_account(account);
  const std::string code = sim_->connection_code(account);

  const struct {
    const char* selection;
    const char* showcase;
  } cases[] = {{"", "104501"}, {"7702", "104502"}, {" 7702 ", "104502"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    json::Value message = sim_->connect_message();
    message.set("code", code);
    if (*c.selection) message.set("organizationId", c.selection);
    auto session = connect(message);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ((*session)->showcase_id, c.showcase);
  }
}

// What FGIS says decides: each answer that does not confirm the lab stops
// the set-up with its own text.
TEST_F(SessionSetup, FgisAnswersThatRefuseTheLab) {
  const SimLab lab = sim_->labs().front();
  const SimAccount account = sim_->accounts().front();
  auto with_showcases = [&](std::vector<std::string> ids) {
    return [&, ids] {
      sim_->clear();
      SimLab changed = lab;
      changed.showcase_ids = ids;
      sim_->add_lab(changed);
      sim_->add_account(account);
    };
  };
  auto fgis_fault = [&](std::string method, std::string path, int status, std::string body) {
    return [&, method, path, status, body] {
      sim_->fgis().fault(method, path, Fault{.status = status, .body = body});
    };
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // empty: the set-up succeeds
  } cases[] = {
      {"account without the lab",
       [&] {
         sim_->clear();
         sim_->add_lab(lab);
         sim_->add_account({.key = account.key, .lk_id = account.lk_id, .organization_ids = {}});
       },
       "выбранная лаборатория отсутствует в сессии ФГИС"},
      {"account not confirmed", fgis_fault("GET", "/lk/api/account", 200, R"({"success":false})"),
       "ФГИС не подтвердила сессию пользователя"},
      {"account answer with an error status",
       fgis_fault("GET", "/lk/api/account", 200, R"({"status":"FAIL"})"),
       "ФГИС не подтвердила сессию пользователя"},
      {"account refused", fgis_fault("GET", "/lk/api/account", 503, "{}"),
       "проверка сессии ФГИС: Сервер вернул HTTP 503"},
      {"register search refused",
       fgis_fault("POST", "/api/v1/ral/common/showcases/get", 500, "{}"),
       "поиск лаборатории во ФГИС: Сервер вернул HTTP 500"},
      {"register answer with an error",
       fgis_fault("POST", "/api/v1/ral/common/showcases/get", 200, R"({"error":"x"})"),
       "ФГИС не подтвердила перечень лабораторий"},
      {"no register entry", with_showcases({}), "лаборатория не найдена в реестре ФГИС"},
      {"register entry with an ID of another form",
       fgis_fault("POST", "/api/v1/ral/common/showcases/get", 200,
                  R"({"items":[{"id":"0104501","regNumber":"RA.RU.21СМ01"}]})"),
       "лаборатория не найдена в реестре ФГИС"},
      {"the same entry twice", with_showcases({"104501", "104501"}), ""},
      {"two entries with different IDs", with_showcases({"104501", "104502"}),
       "ФГИС вернула несколько лабораторий с этим реестровым номером"},
      {"another lab's entry found by the search is passed over",
       [&] {
         SimLab other = lab;
         other.organization_id = "8800";
         other.document_number = lab.document_number + "-2";
         other.showcase_ids = {"200"};
         sim_->add_lab(other);
       },
       ""},
      {"register number in other letter case",
       fgis_fault("POST", "/api/v1/ral/common/showcases/get", 200,
                  R"({"items":[{"id":104501,"regNumber":"ra.ru.21см01"}]})"),
       ""},
      {"card with another ID",
       fgis_fault("GET", "/api/v1/ral/common/companies/*", 200, R"({"id":104502})"),
       "ФГИС не подтвердила карточку выбранной лаборатории"},
      {"card refused", fgis_fault("GET", "/api/v1/ral/common/companies/*", 404, "{}"),
       "проверка карточки лаборатории: Сервер вернул HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->clear();
    sim_->add_lab(lab);
    sim_->add_account(account);
    sim_->reset();
    // The page's code comes first; what FGIS then says is arranged after.
    const json::Value message = sim_->connect_message();
    c.arrange();
    auto session = connect(message);
    if (*c.error) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message(), c.error);
    } else {
      ASSERT_TRUE(session) << session.error().message();
      EXPECT_EQ((*session)->showcase_id, "104501");
    }
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(SessionSetup, FgisStatusStaysRecognisableInsideTheText) {
  sim_->fgis().fault("GET", "/lk/api/account", Fault{.status = 401, .body = R"({"error":"x"})"});
  auto session = connect(sim_->connect_message());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "проверка сессии ФГИС: Сервер вернул HTTP 401");
  ASSERT_NE(session.error().http(), nullptr);
  EXPECT_EQ(session.error().http()->status, 401);
  EXPECT_EQ(sim_->fgis().requests().size(), 1u) << "nothing more is asked of FGIS";
}

TEST_F(SessionSetup, RefusedCompatibilityIsReportedAndStopsBeforeFgis) {
  sim_->lab().fault("POST", "/api/system/sync", Fault{.status = 403, .body = "{}"});
  const std::string refused = "Сервер Orvane запретил проверку версии. Обратитесь к администратору";
  auto session = connect(sim_->connect_message());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), refused);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].command, "compatibility");
  EXPECT_EQ(events_[0].level, EventLevel::danger);
  EXPECT_EQ(events_[0].lab, "");
  EXPECT_TRUE(is_random_id(events_[0].operation_id));
  EXPECT_EQ(events_[0].server, sim_->lab_origin());
  EXPECT_EQ(events_[0].text, refused);
  EXPECT_TRUE(sim_->fgis().requests().empty());

  // A cancelled connect is the user's doing, not the server's: no event.
  events_.clear();
  auto [ctx, cancel] = Context::background().with_cancel();
  sim_->lab().fault("POST", "/api/system/sync",
                    Fault{.delay = std::chrono::milliseconds(300), .status = 403, .body = "{}"});
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  session = connect(sim_->connect_message(), ctx);
  canceller.join();
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is(errc::cancelled));
  EXPECT_TRUE(events_.empty());
}

TEST_F(SessionSetup, CompanyDetailsLaterNoticeAnEndedFgisSession) {
  auto session = connect(sim_->connect_message());
  ASSERT_TRUE(session) << session.error().message();
  auto card = company_details(**session, Context::background());
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_EQ(json::text_of(*card, "fullName"), "Испытательная лаборатория «Сим»");

  sim_->fgis().fault("GET", "/api/v1/ral/common/companies/*", Fault{.status = 401, .body = "{}"});
  card = company_details(**session, Context::background());
  ASSERT_FALSE(card);
  ASSERT_NE(card.error().http(), nullptr);
  EXPECT_EQ(card.error().http()->status, 401);
  EXPECT_EQ((*session)->expired.load(), static_cast<int32_t>(Expiry::fgis));
}

TEST(NormalizeOrvaneApi, KeepsOnlyApiFoldersOfAllowedOrigins) {
  const std::vector<std::string> extra = {"http://127.0.0.1:8080"};
  const struct {
    const char* text;
    const char* result;  // null: refused
  } cases[] = {
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api/"},
      {"  http://127.0.0.1:8080/lab-1/v_2/api/ ", "http://127.0.0.1:8080/lab-1/v_2/api/"},
      {"https://lab.orvane.ru/api/", "https://lab.orvane.ru/api/"},
      {"http://127.0.0.1:8081/api/", nullptr},
      {"http://127.0.0.1:8080/api/?", nullptr},
      {"http://127.0.0.1:8080/api/#x", nullptr},
      {"http://user@127.0.0.1:8080/api/", nullptr},
      {"http://127.0.0.1:8080/ap%69/", nullptr},
      {"http://127.0.0.1:8080/api//", nullptr},
      {"http://127.0.0.1:8080//api/", nullptr},
      {"http://127.0.0.1:8080/myapi/", nullptr},
      {"/api/", nullptr},
      {"http://lab.orvane.ru/api/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = normalize_orvane_api(c.text, extra);
    if (c.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "некорректный адрес сервера Orvane");
    }
  }
}

}  // namespace
}  // namespace orvane::fendix
