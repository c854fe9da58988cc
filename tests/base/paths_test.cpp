#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view out;
};

constexpr PathCase kClean[] = {
    // Already clean.
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    {".abc", ".abc"},
    {"..abc/x", "..abc/x"},
    {"abc/...", "abc/..."},
    // Empty.
    {"", "."},
    // Trailing separators.
    {"abc/", "abc"},
    {"abc/def/", "abc/def"},
    {"./", "."},
    {"../", ".."},
    {"../../", "../.."},
    {"/abc/", "/abc"},
    // Repeated separators.
    {"abc//def//ghi", "abc/def/ghi"},
    {"//abc", "/abc"},
    {"///abc", "/abc"},
    {"//abc//", "/abc"},
    {"abc//", "abc"},
    // "." elements.
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    {"./abc", "abc"},
    // ".." elements.
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../abc", "/abc"},
    {"/..", "/"},
    {"a/../b:/../../c", "../c"},
    // Combinations.
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
};

TEST(PathsClean, ClassicCases) {
  for (const auto& c : kClean) {
    EXPECT_EQ(clean_path(c.in), c.out) << '"' << c.in << '"';
    // A clean path stays as it is.
    EXPECT_EQ(clean_path(c.out), c.out) << '"' << c.out << '"';
  }
}

TEST(PathsLocal, OnlyPathsThatStayUnderTheirBase) {
  struct Case {
    std::string_view path;
    bool local;
  };
  const Case cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {"a/", true},
      {"a/.", true},
      {".", true},
      {"a/./b/./c", true},
      {"a/../a", true},
      {"a/b/../..", true},
      {"..a", true},
      {"a/..b", true},
      {"", false},
      {"/", false},
      {"/a", false},
      {"..", false},
      {"../a", false},
      {"a/../..", false},
      {"a/../../b", false},
      {"a/b/../../../c", false},
      {"a/../b:/../../c", false},
      {std::string_view("a\0/../../b", 10), false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_path(c.path), c.local) << '"' << c.path << '"';
}

}  // namespace
}  // namespace orvane
