#include "app/startup.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "app/editions.h"
#include "app/environment.h"
#include "app/profile.h"
#include "base/format.h"
#include "fendix/desktop/desktop.h"
#include "selfupdate/installer.h"
#include "ui/dialogs.h"
#include "ui/host.h"
#include "ui/pages.h"
#include "ui/single_instance.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Windowless worker mode, started by scheduled tasks for storage jobs.
Result<void> run_worker(const std::vector<std::string>&) {
  return fail("режим --worker: служба хранения в этой сборке пока недоступна");
}

fendix::JournalDialogs journal_dialogs() {
  return {
      .save = [](const std::string& suggested) {
        return ui::run_file_dialog(journal_export_dialog(), suggested);
      },
      .open = [] { return ui::run_file_dialog(journal_open_dialog()); },
  };
}

// The installer's word to the program it started, taken out of the
// environment before any thread or child could see it: only this start of
// the program is meant.
selfupdate::InstallResult take_install_result() {
  const std::string name(selfupdate::kInstallResultVariable);
  std::string value = environment_value(name);
  ::unsetenv(name.c_str());
  return selfupdate::InstallResult(std::move(value));
}

Result<void> run_fendix(const Edition& edition, std::string_view version, const Profile& profile,
                        const ui::Config& ui_config) {
  const selfupdate::InstallResult install = take_install_result();
  // The identity is claimed before the Desktop exists: a second process that
  // only brings the first window forward must not open the data folder or
  // try to take the bridge's port.
  auto instance = ORVANE_TRY(ui::SingleInstance::claim(profile.instance_id, ui_config.runtime_dir));
  if (!instance->primary()) return ok();

  fendix::DesktopOptions desktop_options = fendix_options_from_environment();
  std::error_code ec;
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  desktop_options.program_path = program;
  desktop_options.launch_installer = [program](const fs::path& package, const std::string& v,
                                               const crypto::Digest& sha256) {
    return selfupdate::launch_installer(program, package, v, sha256);
  };
  desktop_options.launch_pending = install.pending();
  desktop_options.confirm_launch = [install, program](const std::string& v) {
    return install.confirm(program, v);
  };
  auto created =
      fendix::Desktop::create((fs::path(profile.data_folder) / "OrvaneFendix").string(),
                              std::string(version), std::move(desktop_options));
  if (!created) return fail(created.error());
  std::shared_ptr<fendix::Desktop> desktop = std::move(*created);
  struct Closer {
    fendix::Desktop& d;
    ~Closer() { d.close(); }
  } closer{*desktop};
  desktop->set_journal_dialogs(journal_dialogs());

  ui::Bindings bindings;
  bindings.add(desktop->service());
  // The page server may have no page that ever asks for the update state,
  // so there the launch is confirmed, and checks begin, at once.
  const bool page_server = !ui_config.page_address.empty() || !ui_config.display;
  desktop->start_updates(nullptr, page_server);

  ui::HostOptions options;
  options.name = std::string(edition.title);
  options.description = std::string(edition.description);
  options.bindings = &bindings;
  options.window.title = std::string(edition.title);
  options.window.page = std::string(edition.page);
  options.instance = instance.get();
  options.config = ui_config;
  return ui::run_host(options);
}

}  // namespace

Result<void> run(std::string_view edition_name, std::string_view version,
                 const std::vector<std::string>& args) {
  if (edition_name == "fendix") {
    if (auto handled = selfupdate::run_installer_if_asked(args)) return *handled;
  }
  if (!args.empty() && args[0] == "--worker") {
    return run_worker(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  auto edition = find_edition(edition_name);
  if (!edition) return fail(errorf("неизвестный режим приложения %q", edition_name));
  if (ui::page_files().empty()) return fail("страницы программы не найдены в сборке");
  auto profile = ORVANE_TRY(resolve_profile(*edition));
  if (edition->name == "fendix") return run_fendix(*edition, version, profile, ui_config_from_environment());
  return fail(errorf("%s: служба хранения в этой сборке пока недоступна", edition->title));
}

}  // namespace orvane::app
