#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/masking.h"

namespace orvane::log {
namespace {

struct State {
  // Held while a line is written, so that lines of different threads never
  // interleave.
  std::mutex m;
  std::string program = "orvane";
  Level threshold = Level::info;
  int fd = STDERR_FILENO;
};

State& state() {
  // Never destroyed: an event may be logged during static destruction.
  static State* s = new State();
  return *s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
  }
  return "error";
}

void append_one_line(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
}

// A failed write has nowhere to be reported; the event is lost.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void write(Level level, std::string_view text) {
  State& s = state();
  std::string program;
  {
    std::lock_guard lock(s.m);
    if (level < s.threshold) return;
    program = s.program;
  }
  std::string line = program;
  line += ": ";
  line += level_name(level);
  line += ": ";
  append_one_line(line, mask_credentials(text));
  line += '\n';
  std::lock_guard lock(s.m);
  write_all(s.fd, line);
}

void set_program(std::string_view name) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.program = std::string(name);
}

void set_threshold(Level level) {
  State& s = state();
  std::lock_guard lock(s.m);
  s.threshold = level;
}

bool to_terminal(std::string_view line) {
  State& s = state();
  std::lock_guard lock(s.m);
  if (::isatty(s.fd) != 1) return false;
  std::string out(line);
  out += '\n';
  write_all(s.fd, out);
  return true;
}

int redirect(int fd) {
  State& s = state();
  std::lock_guard lock(s.m);
  const int before = s.fd;
  s.fd = fd;
  return before;
}

}  // namespace orvane::log
