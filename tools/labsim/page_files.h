// The lab page's files, compiled into orvane-labsim so that it serves them
// from wherever it runs.
#pragma once

#include <span>
#include <string_view>

namespace orvane::labsim {

struct PageFile {
  std::string_view path;  // from the root, with a leading "/": "/lab.js"
  std::string_view data;
};

std::span<const PageFile> page_files();

}  // namespace orvane::labsim
