#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace orvane {
namespace {

// Reads whatever is waiting on `fd` without blocking for more.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The log sent into a pipe the test reads, with its settings put back after.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = UniqueFd(fds[0]);
    write_end_ = UniqueFd(fds[1]);
    before_ = log::redirect(write_end_.get());
    log::set_program("orvane-test");
  }
  void TearDown() override {
    log::redirect(before_);
    log::set_program("orvane");
    log::set_threshold(log::Level::info);
  }

  UniqueFd read_end_;
  UniqueFd write_end_;
  int before_ = -1;
};

TEST_F(Log, OneMaskedLineAnEventWithTheProgramAndTheLevel) {
  const struct {
    log::Level level;
    std::string text;
    std::string line;
  } cases[] = {
      {log::Level::info, "страницы: http://127.0.0.1:5/ (ссылка с ключом доступа в файле /run/a.url)",
       "orvane-test: info: страницы: http://127.0.0.1:5/ (ссылка с ключом доступа в файле /run/a.url)\n"},
      {log::Level::warning, "две\nстроки\r\tи \x1b[31mцвет\x7f",
       "orvane-test: warning: две\\nстроки\\r\tи \\x1b[31mцвет\\x7f\n"},
      {log::Level::error, "прокси http://lab:p4ss@10.0.0.1:3128 не отвечает",
       "orvane-test: error: прокси http://[скрыто]@10.0.0.1:3128 не отвечает\n"},
      // The header is hidden to the end of its line, and the line after it is
      // still part of the one event.
      {log::Level::error, "ответ ФГИС: Set-Cookie: sid=abc\nстатус 500",
       "orvane-test: error: ответ ФГИС: [скрыто]\\nстатус 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log::write(c.level, c.text);
    EXPECT_EQ(drain(read_end_.get()), c.line);
  }
}

TEST_F(Log, EventsBelowTheThresholdAreLeftOut) {
  const auto all_levels = [] {
    log::debug("d");
    log::info("i");
    log::warning("w");
    log::error("e");
  };
  all_levels();
  EXPECT_EQ(drain(read_end_.get()),
            "orvane-test: info: i\norvane-test: warning: w\norvane-test: error: e\n");
  log::set_threshold(log::Level::warning);
  all_levels();
  EXPECT_EQ(drain(read_end_.get()), "orvane-test: warning: w\norvane-test: error: e\n");
  log::set_threshold(log::Level::debug);
  all_levels();
  EXPECT_EQ(drain(read_end_.get()),
            "orvane-test: debug: d\norvane-test: info: i\norvane-test: warning: w\n"
            "orvane-test: error: e\n");
}

// Lines longer than a pipe takes at once are where writers of several
// threads would cut into each other's lines.
TEST_F(Log, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  std::vector<std::string> texts;
  for (int t = 0; t < kThreads; ++t) texts.push_back(std::string(6000, static_cast<char>('a' + t)));

  std::string received;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(read_end_.get(), buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log::info(texts[t]);
      });
    }
  }
  log::redirect(before_);
  write_end_.reset();
  reader.join();

  std::set<std::string> whole;
  for (const auto& text : texts) whole.insert("orvane-test: info: " + text);
  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(whole.contains(line)) << "line " << count << " is cut: " << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// The one way around the masking: a line for the person at the terminal,
// which never goes where it could be kept.
TEST_F(Log, ALineForTheTerminalOnlyWhenTheLogIsOne) {
  const std::string link = "страницы: http://127.0.0.1:41235/#token=Zx81";

  EXPECT_FALSE(log::to_terminal(link));
  EXPECT_EQ(drain(read_end_.get()), "");

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  termios raw{};
  ASSERT_EQ(::tcgetattr(terminal.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(terminal.get(), TCSANOW, &raw), 0);

  log::redirect(terminal.get());
  EXPECT_TRUE(log::to_terminal(link));
  log::info(link);
  log::redirect(write_end_.get());
  const std::string want =
      link + "\norvane-test: info: страницы: http://127.0.0.1:41235/#[скрыто]\n";
  std::string shown;
  for (int i = 0; i < 100 && shown.size() < want.size(); ++i) {
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) shown += drain(master.get());
  }
  EXPECT_EQ(shown, want);
}

}  // namespace
}  // namespace orvane
