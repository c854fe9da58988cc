// The user interface's settings from outside the program. Start-up fills them
// from the environment once (app/environment.h) and hands them down, so that
// nothing in the user interface reads process-wide state behind its caller's
// back and a test states what it wants in code.
#pragma once

#include <optional>
#include <string>

namespace orvane::ui {

struct Config {
  // Loopback "host:port" for the page server (port 0 picks one). Empty: the
  // window where there is a display, else the page server on 127.0.0.1:0.
  std::string page_address;
  // Fixes the page server's token (tests); empty for a random one per launch.
  std::string page_token;
  // A display to open the window on is named.
  bool display = false;
  // Test hook of the window: once the page has shown its first state, its
  // visible text is written to this file, and written again whenever it
  // changes, each time after a picture of the view (PNG) in the file's name
  // followed by ".png". It only copies out what the window shows. Empty for
  // none.
  std::string smoke_out;
  // The user's runtime folder for the single-instance files, as named from
  // outside; empty or relative for none (see runtime_folder()).
  std::string runtime_dir;
  // Where the page server has no window to show file dialogs in: the answer
  // of every file dialog (empty: the user cancelled), so that exporting and
  // opening files can be driven from outside. Absent: file dialogs are
  // unavailable there. Never used when a window is shown.
  std::optional<std::string> dialog_path;
};

}  // namespace orvane::ui
