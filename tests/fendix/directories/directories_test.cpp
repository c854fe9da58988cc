// The directory commands against the simulator in process: identifier forms,
// the streamed directory decode, equipment import outcomes and the address
// update, checked by what the page is told and what the peers received.
#include "fendix/directories/directories.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fakes/labsim.h"
#include "fendix/directories/internal/directory_rows.h"
#include "fendix/directories/internal/directory_values.h"
#include "fendix/session/session.h"
#include "net/http_client.h"

namespace orvane::fendix {
namespace {

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(DirectoryValues, IdentifierForms) {
  struct Case {
    std::string_view json;
    std::optional<int32_t> positive;
    bool truthy;
  };
  const Case cases[] = {
      {"5", 5, true},
      {"\"5\"", 5, true},
      {"2147483647", 2147483647, true},
      {"2147483648", std::nullopt, true},
      {"\"05\"", std::nullopt, true},
      {"0", std::nullopt, false},
      {"\"0\"", std::nullopt, false},
      {"0.0", std::nullopt, false},
      {"-3", std::nullopt, true},
      {"5.0", std::nullopt, true},
      {"\"12345678901\"", std::nullopt, true},
      {"\" 5\"", std::nullopt, true},
      {"\"\"", std::nullopt, false},
      {"null", std::nullopt, false},
      {"true", std::nullopt, true},
      {"false", std::nullopt, false},
      {"{}", std::nullopt, false},
      {"[]", std::nullopt, false},
      {"[0]", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const json::Value v = parsed(c.json);
    EXPECT_EQ(directory_positive_id(v), c.positive) << c.json;
    EXPECT_EQ(directory_truthy(v), c.truthy) << c.json;
  }
  EXPECT_EQ(directory_request_id(json::Value("abcd_-12")), "abcd_-12");
  EXPECT_EQ(directory_request_id(json::Value("abc")), "");
  EXPECT_EQ(directory_request_id(json::Value("abcdefgh!")), "");
  EXPECT_EQ(directory_request_id(json::Value(12345678)), "");
}

TEST(DirectoryValues, ImportIdentifiers) {
  const auto two = equipment_import_ids(parsed(R"([5, "5", "7"])"), "operation-1");
  EXPECT_EQ(two.ids, (std::vector<int32_t>{5, 7}));
  EXPECT_EQ(two.failure, "");
  EXPECT_EQ(equipment_import_ids(parsed(R"([5, "05"])"), "operation-1").failure,
            "Некорректный идентификатор СИ");
  EXPECT_EQ(equipment_import_ids(parsed("[]"), "operation-1").failure, "Не выбраны СИ");
  EXPECT_EQ(equipment_import_ids(parsed("[5]"), "").failure, "Не указана операция импорта");
  EXPECT_EQ(equipment_import_ids(parsed("5"), "operation-1").failure,
            "Не указана операция импорта");
  EXPECT_EQ(unique_equipment_ids(parsed(R"([5, "05", 5])")).ids, (std::vector<int32_t>{5}));
}

TEST(DirectoryRows, Decoding) {
  struct Case {
    std::string_view raw;
    bool strict;
    std::string_view rows;   // the rows written back, when decoded
    std::string_view error;  // otherwise
  };
  const Case cases[] = {
      {R"([{"id":1,"n":"a"},{"id":"x","n":{"b":[1,"}"]}}])", false,
       R"([{"id":1,"n":"a"},{"id":"x","n":{"b":[1,"}"]}}])", ""},
      {R"( {"a":{"id":2},"b\"c":{"id":3}} trailing)", false, R"([{"id":2},{"id":3}])", ""},
      {"[]", false, "[]", ""},
      {"{}", false, "[]", ""},
      // Cut short after whole rows: what arrived.
      {R"([{"id":1},)", false, "", "ФГИС вернул некорректный справочник"},
      {R"([{"id":1})", false, R"([{"id":1}])", ""},
      {R"({"error":"нет доступа"})", false, "", "Не удалось получить справочник ФГИС"},
      {R"({"a":{"id":1},"tlError":true})", false, "", "Не удалось получить справочник ФГИС"},
      {R"("text")", false, "", "Не удалось получить справочник ФГИС"},
      {"", false, "", "Не удалось получить справочник ФГИС"},
      {"[1]", false, "", "ФГИС вернул некорректный справочник"},
      {R"([{"name":"a"}])", false, "", "ФГИС вернул некорректный справочник"},
      {R"([{"id":null}])", false, "", "ФГИС вернул некорректный справочник"},
      {R"([{"id":1},,{"id":2}])", false, "", "ФГИС вернул некорректный справочник"},
      {R"([{"id":1 "x":2}])", false, "", "ФГИС вернул некорректный справочник"},
      {R"([{"id":"05"}])", false, R"([{"id":"05"}])", ""},
      {R"([{"id":"05"}])", true, "", "ФГИС вернул некорректный список СИ"},
      {R"([{"id":7}])", true, R"([{"id":7}])", ""},
  };
  for (const Case& c : cases) {
    // Every split of the reply into two pieces reads the same as the whole.
    for (size_t cut = 0; cut <= c.raw.size(); ++cut) {
      DirectoryRowReader reader(c.strict);
      Result<json::Value> rows = [&]() -> Result<json::Value> {
        ORVANE_TRY(reader.write(c.raw.substr(0, cut)));
        ORVANE_TRY(reader.write(c.raw.substr(cut)));
        return reader.finish();
      }();
      if (c.error.empty()) {
        ASSERT_TRUE(rows) << c.raw << " cut " << cut << ": " << rows.error().message();
        EXPECT_EQ(json::write(*rows), c.rows) << c.raw << " cut " << cut;
        // Rows are only passed on, so they are kept as text, not as trees.
        for (const json::Value& row : rows->as_array()) {
          EXPECT_TRUE(row.is_compact()) << c.raw << " cut " << cut << ": " << json::write(row);
        }
      } else {
        ASSERT_FALSE(rows) << c.raw << " cut " << cut;
        EXPECT_EQ(rows.error().message(), c.error) << c.raw << " cut " << cut;
      }
    }
  }
}

class Directories : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.fgis_base = sim_->fgis_base();
    session_.api = sim_->lab_api();
    session_.fgis_headers = {{"Authorization", "Bearer sim-fgis-key"}};
    session_.orvane_headers = {{"Auth", std::string(fakes::LabSim::kLabAuth)}};
    session_.showcase_id = "104501";
    auto client = net::HttpClient::create({.proxy_from_environment = false});
    ASSERT_TRUE(client) << client.error().message();
    session_.client = *client;
  }

  struct Run {
    Result<void> result = ok();
    std::vector<json::Value> sent;
    std::vector<EquipmentImport> records;
    const json::Value* last(std::string_view cmd) const {
      for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        if (json::text_of(*it, "cmd") == cmd) return &*it;
      }
      return nullptr;
    }
  };

  Run run(Command command, std::string_view cmd) {
    Run r;
    std::mutex mu;
    r.result = directories(
        session_, Context::background(), command, parsed(cmd),
        [&](json::Value m) {
          std::lock_guard lock(mu);
          r.sent.push_back(std::move(m));
        },
        [&](const EquipmentImport& e) {
          std::lock_guard lock(mu);
          r.records.push_back(e);
        });
    return r;
  }

  size_t requests_to(std::string_view prefix) {
    size_t n = 0;
    const json::Value log = sim_->log();
    for (const json::Value& r : log.as_array()) {
      if (json::text_of(r, "target").starts_with(prefix)) ++n;
    }
    return n;
  }

  std::unique_ptr<fakes::LabSim> sim_ = fakes::LabSim::start();
  Session session_;
};

TEST_F(Directories, ListingsAndTheirFailures) {
  sim_->set_directories({.instruments = 3, .employees = 2, .rejected = {}});
  const Run staff = run(Command::get_staff, R"({"cmd":"getStaff","requestId":"request-1"})");
  ASSERT_TRUE(staff.result);
  ASSERT_EQ(staff.sent.size(), 1u);
  EXPECT_EQ(json::text_of(staff.sent[0], "cmd"), "StaffListFSA");
  EXPECT_EQ(json::text_of(staff.sent[0], "requestId"), "request-1");
  EXPECT_EQ(staff.sent[0].get("ok"), json::Value(true));
  EXPECT_EQ(staff.sent[0].get("list").size(), 2u);

  const Run list = run(Command::get_equipments, R"({"cmd":"getEquipments","requestId":"bad"})");
  ASSERT_EQ(list.sent.size(), 1u);
  EXPECT_EQ(json::write(list.sent[0].get("requestId")), "null");
  EXPECT_EQ(json::write(list.sent[0].get("list").as_array()[0]), fakes::sim_instrument_row(0));

  // FGIS reports a failure as an object that names it: the listing fails
  // with the directory's text, the import list with its "title".
  sim_->fgis().fault("GET", "/development/api/equipments/protocol/*",
                     {.status = 200, .body = R"({"error":"Нет доступа","items":[]})"});
  const Run failed = run(Command::get_equipments, R"({"cmd":"getEquipments"})");
  EXPECT_EQ(json::write(failed.sent.at(0)),
            R"({"cmd":"SIListFSA","requestId":null,"ok":false,"error":true,)"
            R"("mess":"Не удалось получить справочник ФГИС"})");
  const Run import_list = run(Command::import_equipments, R"({"cmd":"importEquipments"})");
  EXPECT_EQ(json::write(import_list.sent.at(0)),
            R"({"cmd":"SIImportFSA","requestId":"","ok":false,)"
            R"("title":"Не удалось получить справочник ФГИС","list":[]})");

  session_.showcase_id = "0";
  const Run no_lab = run(Command::get_staff, R"({"cmd":"getStaff"})");
  EXPECT_EQ(json::text_of(no_lab.sent.at(0), "mess"), "Не выбрана лаборатория ФГИС");
  // A command of another entry is none of this one's.
  EXPECT_FALSE(run(Command::get_drafts, R"({"cmd":"getDrafts"})").result);
}

TEST_F(Directories, ImportOfDistinctInstruments) {
  const Run r = run(Command::import_si,
                    R"({"cmd":"importSI","messID":"box-0001","list":[700001,"700001","700002"]})");
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.records.size(), 2u);
  for (const EquipmentImport& e : r.records) {
    EXPECT_FALSE(e.error) << e.error->message();
    EXPECT_GT(e.equipment_id, 0);
    EXPECT_EQ(e.name.starts_with("Манометр"), true) << e.name;
  }
  std::vector<std::string> progress;
  for (const json::Value& m : r.sent) {
    if (json::text_of(m, "cmd") == "editMessage") {
      progress.push_back(json::text_of(m, "mess") + "|" + json::text_of(m, "proc"));
    }
  }
  EXPECT_EQ(progress,
            (std::vector<std::string>{"Готово 0 из 2|0", "Готово 1 из 2|50", "Импортировано 2 из 2|100"}));
  EXPECT_EQ(r.last("editMessage")->get("hide"), json::Value(5000));
  EXPECT_EQ(json::write(*r.last("SIImportDoneFSA")),
            R"({"cmd":"SIImportDoneFSA","operationId":"box-0001","ok":true,"total":2,)"
            R"("imported":2,"title":null})");
  const auto imported = sim_->imported();
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported.at(700001).operation_id, "box-0001");

  // The same again: the lab server has them, and says so for each.
  const Run again =
      run(Command::import_si, R"({"cmd":"importSI","messID":"box-0002","list":[700001,700002]})");
  ASSERT_EQ(again.records.size(), 2u);
  for (const EquipmentImport& e : again.records) EXPECT_TRUE(e.already_existed);
}

TEST_F(Directories, ImportRefusedBeforeAnyRequest) {
  sim_->reset();
  const Run r = run(Command::import_si,
                    R"({"cmd":"importSI","messID":"box-0001","list":[700001,"0700002"]})");
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].external_id, 700001);
  EXPECT_TRUE(r.records[0].not_started);
  EXPECT_EQ(r.records[0].error->message(), "Некорректный идентификатор СИ");
  EXPECT_EQ(json::text_of(*r.last("SIImportDoneFSA"), "title"), "Некорректный идентификатор СИ");
  EXPECT_EQ(json::text_of(*r.last("editMessage"), "color"), "danger");
  EXPECT_EQ(requests_to("/development/equipments/details/"), 0u);
}

TEST_F(Directories, ImportAnswersOfTheLabServer) {
  struct Case {
    std::string name;
    fakes::Fault fault;
    std::string error;
    bool uncertain;
  };
  const std::vector<Case> cases = {
      {"refused, nothing created",
       {.status = 422,
        .body = R"({"code":"FSA_IMPORT_REJECTED","notCreated":true,"mess":"Дубликат СИ"})"},
       "Дубликат СИ",
       false},
      {"refused, maybe created",
       {.status = 422, .body = R"({"code":"FSA_IMPORT_REJECTED","notCreated":false,"mess":"<b>x</b>"})"},
       "Сервер вернул HTTP 422",
       true},
      {"bad gateway", {.status = 502, .body = "{}"}, "Сервер вернул HTTP 502", true},
      {"plain refusal", {.status = 400, .body = R"({"mess":"нет"})"}, "Сервер вернул HTTP 400", false},
      {"claimed without id", {.status = 200, .body = R"({"ok":true,"error":false,"id":"05"})"},
       "Сервер не подтвердил импорт СИ", true},
      {"said no", {.status = 200, .body = R"({"ok":false,"mess":"Нет прав на импорт"})"},
       "Нет прав на импорт", false},
  };
  for (const Case& c : cases) {
    sim_->reset();
    sim_->lab().fault("POST", "/api/laboratory/fgis/importsi", c.fault);
    const Run r =
        run(Command::import_si, R"({"cmd":"importSI","messID":"box-0001","list":[700003]})");
    ASSERT_EQ(r.records.size(), 1u) << c.name;
    const EquipmentImport& e = r.records[0];
    ASSERT_TRUE(e.error) << c.name;
    EXPECT_EQ(e.error->message().starts_with(c.error), true) << c.name << ": " << e.error->message();
    EXPECT_EQ(e.uncertain, c.uncertain) << c.name;
    EXPECT_FALSE(e.not_started) << c.name;
    EXPECT_EQ(json::text_of(*r.last("SIErrorImportFSA"), "title"), e.error->message()) << c.name;
    EXPECT_EQ(r.last("SIImportDoneFSA")->get("ok"), json::Value(false)) << c.name;
  }
}

TEST_F(Directories, AddressUpdate) {
  const Run r = run(
      Command::update_address,
      R"({"cmd":"updateAddress","messID":"a-1","next":"sendProt","list":[501,"502",503,999,"0501"]})");
  ASSERT_TRUE(r.result) << r.result.error().message();
  const auto saved = sim_->saved_addresses();
  ASSERT_EQ(saved.size(), 3u);
  const json::Value& moscow = saved.at("501");
  EXPECT_EQ(json::text_of(moscow, "fullAddress"), "125009, Россия, г Москва, ул Тверская, дом 1");
  EXPECT_EQ(json::text_of(moscow, "actual"), "1");
  EXPECT_EQ(json::text_of(moscow, "postcode"), "125009");
  EXPECT_EQ(json::text_of(moscow.get("idCodeOksm"), "id"), "643");
  EXPECT_TRUE(moscow.get("idCodeOksm").get("id").is_string());
  EXPECT_TRUE(moscow.get("idCity").is_null());  // the city is the region itself

  const json::Value& by_hand = saved.at("502");
  EXPECT_EQ(json::text_of(by_hand, "fullAddress"), "Россия, г Москва, Тверская ул., владение 7");
  EXPECT_EQ(json::text_of(by_hand, "actual"), "99");

  const json::Value& village = saved.at("503");
  EXPECT_EQ(json::text_of(village, "uniqueAddress"), "п. Лесной, ул Садовая, дом 5");
  EXPECT_EQ(json::text_of(village, "fullAddress"),
            "Россия, обл Московская, р-н Одинцовский, п. Лесной, ул Садовая, дом 5");
  EXPECT_EQ(json::text_of(village, "actual"), "0");
  EXPECT_EQ(json::text_of(village, "postcode"), "143000");

  std::vector<std::string> texts;
  // As sent: the first text ends with a space.
  for (const json::Value& m : r.sent) {
    texts.push_back(m.get("mess").is_string() ? m.get("mess").as_string() : "");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Подготовка ... ", "Готово 1 из 3", "Готово 2 из 3",
                                             "Готово 3 из 3", "Готово 3 из 3. Запись данных", "",
                                             "Завершено. Orvane не вернул адреса: 999"}));
  EXPECT_EQ(json::text_of(r.sent[2], "proc"), "67");
  EXPECT_EQ(json::text_of(r.sent[5], "cmd"), "updAddress");
  EXPECT_EQ(r.sent[5].get("list").size(), 3u);
  EXPECT_EQ(json::text_of(r.sent.back(), "nextFunc"), "sendProt");
  EXPECT_FALSE(r.sent.back().find("hide"));

  const Run plain =
      run(Command::update_address, R"({"cmd":"updateAddress","messID":"a-2","list":[501]})");
  ASSERT_TRUE(plain.result);
  EXPECT_EQ(json::write(plain.sent.back()),
            R"({"cmd":"editMessage","messID":"a-2","mess":"Завершено","proc":100,)"
            R"("ico":"fas fa-check-circle fa-lg","hide":5000})");
}

TEST_F(Directories, AddressUpdateFailures) {
  struct Case {
    std::string name;
    std::function<void(fakes::LabSim&)> fault;
    std::string list;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no addresses asked", [](fakes::LabSim&) {}, R"(["x",0])", "Не передан список адресов"},
      {"none known", [](fakes::LabSim&) {}, "[999]", "Не удалось получить информацию по адресам"},
      {"country refused",
       [](fakes::LabSim& s) {
         s.fgis().fault("POST", "/nsi/api/oksm/643/get", {.status = 200, .body = R"({"id":0})"});
       },
       "[501]", "Не удалось получить сведения о стране из ФГИС"},
      {"register failed",
       [](fakes::LabSim& s) {
         s.fgis().fault("POST", "/nsi/api/fiasAddrobj/get",
                        {.status = 200, .body = R"({"error":true})"});
       },
       "[501]", "Не удалось получить сведения об адресах из ФГИС"},
      {"saved nothing",
       [](fakes::LabSim& s) {
         s.fault_action("save_address", "", {.status = 200, .body = R"({"ok":true,"res":{}})"});
       },
       "[501]", "КЛАДР по ФГИС не обновлен"},
  };
  for (const Case& c : cases) {
    sim_->reset();
    c.fault(*sim_);
    const Run r = run(Command::update_address,
                      R"({"cmd":"updateAddress","messID":"a","list":)" + c.list + "}");
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().message(), c.error) << c.name;
    for (const json::Value& m : r.sent) {
      EXPECT_NE(json::text_of(m, "cmd"), "updAddress") << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::fendix
