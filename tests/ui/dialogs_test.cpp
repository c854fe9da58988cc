// File dialogs where no window is attached: the page server's scripted
// answer, or none at all.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::ui {
namespace {

TEST(DialogsWithoutWindowTest, AnswerWhatTheyAreToldOrAreUnavailable) {
  const struct {
    std::optional<std::string> answer;
    std::string path;   // when answered
    std::string error;  // otherwise
  } cases[] = {
      {"/tmp/journal.orvj", "/tmp/journal.orvj", ""},
      {"", "", ""},  // the user cancelled
      {std::nullopt, "", "Выбор файла недоступен"},
  };
  for (const auto& c : cases) {
    answer_dialogs_with(c.answer);
    for (auto kind : {FileDialogOptions::Kind::open, FileDialogOptions::Kind::save}) {
      FileDialogOptions options;
      options.kind = kind;
      auto chosen = run_file_dialog(options, "suggested.orvj");
      if (c.error.empty()) {
        ASSERT_TRUE(chosen) << chosen.error().message();
        EXPECT_EQ(*chosen, c.path);
      } else {
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error().message(), c.error);
      }
    }
  }
  answer_dialogs_with(std::nullopt);
}

}  // namespace
}  // namespace orvane::ui
