// The simulator's protocol routes, in process: what the program's sending
// relies on — uploads kept with their size and type, a draft's body kept
// byte for byte, the draft list's filter and limit, the scan archive's
// names — that an action fault can apply the link and still drop the
// answer, and how publication and removal change both peers.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "fakes/labsim.h"
#include "support/sim_request.h"

namespace orvane::fakes {
namespace {

using orvane::testing::Method;

class LabSimProtocolsTest : public ::testing::Test {
 protected:
  std::unique_ptr<LabSim> sim_ = LabSim::start();
};

TEST_F(LabSimProtocolsTest, UploadAndDraftAreKeptAsReceived) {
  const std::string scan = "%PDF-1.4\r\n--not-the-boundary\r\nbinary\x01\x02";
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"9001.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      scan + "\r\n--b0undary--\r\n";
  SimReply up = sim_request(sim_->fgis(), Method::post, "/api/v1/storage/common/files", form,
                            "multipart/form-data; boundary=b0undary");
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string file_id = json::text_of(up.json(), "id");
  ASSERT_FALSE(file_id.empty());
  ASSERT_EQ(sim_->uploads().size(), 1u);
  EXPECT_EQ(sim_->uploads()[0].size, scan.size());
  EXPECT_EQ(sim_->uploads()[0].content_type, "application/pdf");
  EXPECT_EQ(sim_->uploads()[0].name, "9001.pdf");

  const std::string package =
      R"({"requisites":{"protocolNumber":"А-1","protocolDate":"2024-03-05",)"
      R"("customerName":"ООО","protocolScan":{"link":null,"id":")" +
      file_id + R"(","name":" "}},"v": 1.50 ,"n":12345678901234567890})";
  SimReply created =
      sim_request(sim_->fgis(), Method::post, "/api/v1/rpi/common/protocols", package);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string fid = json::text_of(created.json(), "id");
  EXPECT_EQ(sim_->drafts().back().body, package);

  SimReply card = sim_request(sim_->fgis(), Method::get, "/api/v1/rpi/common/protocols/" + fid);
  ASSERT_EQ(card.status, 200);
  EXPECT_EQ(json::text_of(card.json(), "id"), fid);
  EXPECT_EQ(card.json().get("v").number_text(), "1.50");

  // A scan FGIS does not hold is refused as the caller's mistake.
  std::string unknown = package;
  unknown.replace(unknown.find(file_id), file_id.size(), "no-such-file");
  EXPECT_EQ(sim_request(sim_->fgis(), Method::post, "/api/v1/rpi/common/protocols", unknown).status,
            422);
}

TEST_F(LabSimProtocolsTest, DraftListHonoursNumberAndLimit) {
  const struct {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"protocolNumber":null,"limit":10,"offset":0})", {"310001", "310002"}},
      {R"({"protocolNumber":null,"limit":1,"offset":0})", {"310001"}},
      {R"({"protocolNumber":"Б-2","limit":10,"offset":0})", {"310002"}},
      {R"({"protocolNumber":"Б","limit":10,"offset":0})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SimReply r =
        sim_request(sim_->fgis(), Method::post, "/api/v1/rpi/common/showcases/get", c.query);
    ASSERT_EQ(r.status, 200);
    std::vector<std::string> ids;
    const json::Value answer = r.json();
    for (const json::Value& item : answer.get("items").as_array()) {
      ids.push_back(json::text_of(item, "id"));
      EXPECT_FALSE(json::text_of(item, "protocolNumber").empty());
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(LabSimProtocolsTest, ScanArchiveNamesEachScanAfterItsProtocol) {
  SimReply zip = sim_request(sim_->lab(), Method::post, "/api/laboratory/fgis/sync",
                             R"({"action":"getScan","type":"download","list":[9001,9004,9005]})");
  ASSERT_EQ(zip.status, 200);
  ASSERT_TRUE(zip.body.starts_with("PK\x03\x04"));
  // The end record counts the entries: one scan of 9001, two of 9004.
  const std::string_view end = std::string_view(zip.body).substr(zip.body.size() - 22);
  ASSERT_TRUE(end.starts_with("PK\x05\x06"));
  EXPECT_EQ(static_cast<unsigned char>(end[10]), 3);
  for (const char* name : {"9001.pdf", "9004.pdf", "9004.2.pdf"}) {
    EXPECT_NE(zip.body.find(name), std::string::npos) << name;
  }
}

TEST_F(LabSimProtocolsTest, LinkAppliedThenAnswerDropped) {
  Fault drop;
  drop.drop_after = true;
  drop.times = 1;
  sim_->fault_action("changeProtocol", "sent", drop);
  const std::string sent = R"({"action":"changeProtocol","type":"sent","id":9001,"fid":320001})";
  // Another action on the same path is untouched by the fault; the package
  // carries the lab's address from the request and its numbers as written.
  SimReply prepared =
      sim_request(sim_->lab(), Method::post, "/api/laboratory/fgis/sync",
                  R"({"action":"getProtocol","list":[9001],"labId":1,"labAdr":"г. Москва"})");
  ASSERT_EQ(prepared.status, 200);
  const json::Value prepared_json = prepared.json();
  const json::Value& package = prepared_json.get("res").get("9001");
  EXPECT_EQ(json::text_of(package.get("ALUserInfo").get("address"), "fullAddress"), "г. Москва");
  EXPECT_NE(prepared.body.find(R"("value":1.50,)"), std::string::npos) << prepared.body;
  EXPECT_NE(prepared.body.find(R"("value":12345678901234567890})"), std::string::npos);

  EXPECT_FALSE(sim_request(sim_->lab(), Method::post, "/api/laboratory/fgis/sync", sent).answered);
  ASSERT_EQ(sim_->links().size(), 1u);
  SimReply info =
      sim_request(sim_->lab(), Method::post, "/api/laboratory/protocols/info", R"({"id":9001})");
  const json::Value res = info.json().get("res");
  EXPECT_EQ(json::text_of(res, "status"), "20");
  EXPECT_EQ(json::text_of(res, "fgisid"), "320001");
  // Linked now, the server no longer prepares it.
  SimReply again =
      sim_request(sim_->lab(), Method::post, "/api/laboratory/fgis/sync",
                  R"({"action":"getProtocol","list":[9001],"labId":1,"labAdr":"г. Москва"})");
  EXPECT_TRUE(again.json().get("res").get("9001").is_string()) << again.body;
}

// Publishing and deleting as FGIS does: a published record leaves the
// draft list and can be neither published again nor deleted; a deleted one
// answers 404. A fault that lets the route act still answers in its stead.
TEST_F(LabSimProtocolsTest, PublishedAndDeletedRecordsAreNoLongerDrafts) {
  const std::string card = "/api/v1/rpi/common/protocols/310001";
  const std::string list = "/api/v1/rpi/common/showcases/get";
  const std::string query = R"({"protocolNumber":null,"limit":10,"offset":0})";
  const json::Value draft = sim_request(sim_->fgis(), Method::get, card).json();
  EXPECT_EQ(json::text_of(draft.get("requisites").get("dataStatus"), "id"), "20");
  EXPECT_TRUE(json::text_of(draft, "sendDate").empty());

  SimReply published = sim_request(sim_->fgis(), Method::post, card + "/send", "{}");
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_FALSE(json::text_of(published.json(), "sendDate").empty());
  EXPECT_EQ(json::text_of(sim_request(sim_->fgis(), Method::get, card).json(), "sendDate"),
            json::text_of(published.json(), "sendDate"));
  const json::Value listed = sim_request(sim_->fgis(), Method::post, list, query).json();
  ASSERT_EQ(listed.get("items").size(), 1u);
  EXPECT_EQ(json::text_of(listed.get("items").as_array()[0], "id"), "310002");
  EXPECT_EQ(sim_request(sim_->fgis(), Method::post, card + "/send", "{}").status, 422);
  EXPECT_EQ(sim_request(sim_->fgis(), Method::delete_, card).status, 422);

  const std::string other = "/api/v1/rpi/common/protocols/310002";
  Fault answered_otherwise;
  answered_otherwise.apply = true;
  answered_otherwise.status = 200;
  answered_otherwise.body = R"({"errors":["таймаут"]})";
  answered_otherwise.times = 1;
  sim_->fgis().fault("DELETE", "/api/v1/rpi/common/protocols/*", answered_otherwise);
  SimReply deleted = sim_request(sim_->fgis(), Method::delete_, other);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, answered_otherwise.body);
  EXPECT_EQ(sim_request(sim_->fgis(), Method::get, other).status, 404);
  SimReply again = sim_request(sim_->fgis(), Method::delete_, other);
  EXPECT_EQ(again.status, 404);
}

// The lab server's side: publishing marks the linked protocol 21, removing
// takes the link away, and the draft rows name the linked protocol in
// "pid" (null when none).
TEST_F(LabSimProtocolsTest, LabServerFollowsPublicationAndRemoval) {
  auto pid = [this](int64_t fid) {
    const SimReply r = sim_request(sim_->lab(), Method::post, "/api/laboratory/fgis/sync",
                                   R"({"action":"changeProtocol","type":"getInfo","list":[{"id":)" +
                                       std::to_string(fid) + "}]}");
    const json::Value rows = r.json().get("rows");
    return rows.size() == 1 ? json::write(rows.as_array()[0].get("pid")) : "no row";
  };
  auto info = [this](int64_t id) {
    const SimReply r = sim_request(sim_->lab(), Method::post, "/api/laboratory/protocols/info",
                                   R"({"id":)" + std::to_string(id) + "}");
    const json::Value res = r.json().get("res");
    return json::text_of(res, "status") + "/" + json::text_of(res, "fgisid");
  };
  EXPECT_EQ(pid(310001), "9101");
  EXPECT_EQ(pid(320001), "null");
  auto change = [this](std::string_view type, int64_t fid) {
    return sim_request(sim_->lab(), Method::post, "/api/laboratory/fgis/sync",
                       R"({"action":"changeProtocol","type":")" + std::string(type) + R"(","id":)" +
                           std::to_string(fid) + "}")
        .body;
  };
  EXPECT_EQ(change("public", 310001), R"({"ok":true})");
  EXPECT_EQ(info(9101), "21/310001");
  EXPECT_EQ(change("remove", 310002), R"({"ok":true})");
  EXPECT_EQ(info(9102), "10/0");
  EXPECT_EQ(pid(310002), "null");

  // An older lab server: it unlinks, and answers without a body.
  Fault old;
  old.apply = true;
  old.status = 200;
  old.body = "";
  sim_->fault_action("changeProtocol", "remove", old);
  EXPECT_EQ(change("remove", 310001), "");
  EXPECT_EQ(info(9101), "10/0");
}

}  // namespace
}  // namespace orvane::fakes
