/*
 * Start-up looks an edition up by name in a fixed table and builds its single-instance ID from the
 * row's suffix. Both journal dialogs use the same filter and pattern, so a file exported as *.orvj
 * is listed when opening.
 */
#include "app/editions.h"

#include <array>

#include "base/vendor.h"

namespace orvane::app {
namespace {

// Every view points at a string literal, so copied rows stay valid for the whole run.
constexpr std::array<Edition, 3> kEditions{{
    {"backup", "Orvane Резервное копирование", "Резервное копирование Orvane", ".storage.backup",
     "/", "ORVANE_STORAGE_PROFILE"},
    {"archive", "Orvane Архив", "Электронный архив Orvane", ".storage.archive", "/",
     "ORVANE_STORAGE_PROFILE"},
    {"fendix", "Orvane Fendix", "Обмен данными Orvane и ФГИС ФСА", ".fendix", "/fendix.html",
     "ORVANE_FENDIX_PROFILE"},
}};

}  // namespace

std::string Edition::base_id() const { return std::string(kVendorPrefix) + std::string(id_suffix); }

// The match is exact, case included: "Fendix" finds nothing.
std::optional<Edition> find_edition(std::string_view name) {
  for (const auto& e : kEditions) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

ui::FileDialogOptions journal_export_dialog() {
  return {.kind = ui::FileDialogOptions::Kind::save,
          .title = "Экспорт журнала Fendix",
          .filter_name = "Журнал Fendix",
          .pattern = "*.orvj",
          .create_folders = true};
}

ui::FileDialogOptions journal_open_dialog() {
  return {.kind = ui::FileDialogOptions::Kind::open,
          .title = "Открыть журнал Fendix",
          .filter_name = "Журнал Fendix",
          .pattern = "*.orvj",
          .create_folders = false};
}

}  // namespace orvane::app
