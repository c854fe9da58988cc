// A page's message read into its command: the spelling pages are known to
// use, and only the arguments its row of the command table declares.
#include "fendix/bridge/internal/page_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::fendix {
namespace {

// Several messages carry arguments that belong to other commands. Those must come out as if
// absent: getStaff with a list and an operation yields no items and no stop command.
TEST(PageCommand, CarriesOnlyTheArgumentsItsRowDeclares) {
  const struct {
    const char* message;
    // The table's spelling, which can differ from the page's: importSi is read as importSI.
    const char* row;  // null: no command of the table
    std::string attempt_id;
    // Only the numbers of the list are kept, so [5,"5",7] gives 5 and 7.
    std::vector<int64_t> items;
    std::optional<std::string> box;  // the message box as written
    // False once stop names an operation, even one that matches no command, so a misspelt name
    // does not widen into stopping everything. An empty operation leaves it true.
    bool stop_any;
    std::optional<Command> stop;
    // Matched with its exact case: sendProt is found, sendprot gives nothing.
    std::optional<Command> next;
  } cases[] = {
      {R"({"cmd":"importSi","attemptId":"a-1","list":[5,"5",7],"messID":"b","next":"sendProt",)"
       R"("operation":"getStaff"})",
       "importSI", "a-1", {5, 7}, R"("b")", true, std::nullopt, std::nullopt},
      {R"({"cmd":"updateAddress","next":"sendProt","messID":null,"list":[1]})", "updateAddress", "",
       {}, std::nullopt, true, std::nullopt, Command::send_prot},
      {R"({"cmd":"updateAddress","next":"sendprot","messID":{"id":1}})", "updateAddress", "", {},
       R"({"id":1})", true, std::nullopt, std::nullopt},
      {R"({"cmd":"stop","operation":"sendProt","list":[1],"messID":"b"})", "stop", "", {},
       std::nullopt, false, Command::send_prot, std::nullopt},
      {R"({"cmd":"stop","operation":"importSi"})", "stop", "", {}, std::nullopt, false,
       std::nullopt, std::nullopt},
      {R"({"cmd":"stop","operation":""})", "stop", "", {}, std::nullopt, true, std::nullopt,
       std::nullopt},
      {R"({"cmd":"getStaff","list":[1],"operation":"stop","attemptId":"x<y"})", "getStaff", "", {},
       std::nullopt, true, std::nullopt, std::nullopt},
      {R"({"cmd":"noSuch","attemptId":"z","list":[1],"messID":"b"})", nullptr, "z", {},
       std::nullopt, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const json::Value message = json::parse(c.message).value();
    const PageCommand command = read_page_command(message);
    if (!c.row) {
      EXPECT_EQ(command.row, nullptr);
      // An unknown command keeps its message untouched, while a known one has cmd rewritten to the
      // table's spelling.
      EXPECT_EQ(command.message, message);
    } else {
      ASSERT_NE(command.row, nullptr);
      EXPECT_EQ(command.row->name, c.row);
      EXPECT_EQ(json::text_of(command.message, "cmd"), c.row);
    }
    // Checked for unknown commands too, since their error reply still has to carry the id.
    EXPECT_EQ(command.attempt_id, c.attempt_id);
    EXPECT_EQ(command.items, c.items);
    EXPECT_EQ(command.box ? std::optional(json::write(*command.box)) : std::nullopt, c.box);
    EXPECT_EQ(command.stop.any, c.stop_any);
    EXPECT_EQ(command.stop.command, c.stop);
    EXPECT_EQ(command.next, c.next);
  }
}

}  // namespace
}  // namespace orvane::fendix
