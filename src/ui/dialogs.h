// Native open and save dialogs for the service objects. The operations that
// need them run on call threads, while GTK may only be touched on the
// user-interface thread: the dialog is shown there and the calling thread
// waits for the user's answer.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

typedef struct _GtkWindow GtkWindow;

namespace orvane::ui {

struct FileDialogOptions {
  enum class Kind { open, save };
  Kind kind = Kind::open;
  std::string title;
  std::string filter_name;  // "Журнал Fendix"
  std::string pattern;      // "*.orvj"
  bool create_folders = false;
};

// The chosen path, or "" when the user cancelled. `suggested_name` fills the
// name field of a save dialog. Without a window (the page server has none)
// the answer set by answer_dialogs_with(), else "Выбор файла недоступен".
// Fails when called on the user-interface thread itself, which would wait
// for itself.
Result<std::string> run_file_dialog(const FileDialogOptions& options,
                                    const std::string& suggested_name = {});

// For the page server: the answer of every dialog while no window is
// attached; nullopt for none.
void answer_dialogs_with(std::optional<std::string> path);

// For the window host, on the user-interface thread: dialogs become available
// with `parent` as their parent window (may be null).
void attach_dialogs(GtkWindow* parent);
// For the window host, on the user-interface thread, before it stops: open
// dialogs are closed and their callers get "" (cancelled).
void detach_dialogs();

}  // namespace orvane::ui
