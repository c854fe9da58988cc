// The editions one program file can be built as, fixed by ORVANE_EDITION.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/dialogs.h"

namespace orvane::app {

struct Edition {
  std::string_view name;         // "fendix", "archive", "backup"
  std::string_view title;        // the application's name and window title
  std::string_view description;
  std::string_view id_suffix;    // appended to the vendor prefix
  std::string_view page;         // the window's page
  std::string_view profile_variable;

  // The single-instance ID without a profile: vendor prefix + suffix.
  std::string base_id() const;
};

// The edition named `name`, or none for a name start-up does not know.
std::optional<Edition> find_edition(std::string_view name);

// The Fendix journal's file dialogs.
ui::FileDialogOptions journal_export_dialog();
ui::FileDialogOptions journal_open_dialog();

}  // namespace orvane::app
