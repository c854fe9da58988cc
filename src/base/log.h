// The process log: one line per event on standard error, where a desktop
// session, a service manager or a terminal collects it, in a form that stays
// put for people and scripts that read it:
//   orvane-fendix: warning: text
// Every text goes through mask_credentials() first: error messages carry
// URLs, headers and answers of servers, and a credential inside one must not
// end up in a log that is kept.
#pragma once

#include <string_view>

namespace orvane::log {

enum class Level { debug, info, warning, error };

// Line breaks and other control characters in `text` are written as escapes
// (\n, \x1b), so that an event never spills onto a second line.
void write(Level level, std::string_view text);
inline void debug(std::string_view text) { write(Level::debug, text); }
inline void info(std::string_view text) { write(Level::info, text); }
inline void warning(std::string_view text) { write(Level::warning, text); }
inline void error(std::string_view text) { write(Level::error, text); }

// The name at the start of every line: "orvane" until start-up names the
// program.
void set_program(std::string_view name);
// Events below `level` are left out; until set, debug ones are.
void set_threshold(Level level);

// A line for the person at the terminal, as it is: no name, no level, no
// masking (a page link with its access token). Written only when the log is
// a terminal; false, with nothing written, when it goes anywhere that could
// keep it.
bool to_terminal(std::string_view line);

// Sends the log to `fd` instead of standard error and returns the descriptor
// it went to before; for tests.
int redirect(int fd);

}  // namespace orvane::log
