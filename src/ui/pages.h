// The page files compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace orvane::ui {

struct PageFile {
  std::string_view path;  // from the root, with a leading "/": "/fendix.html"
  std::string_view data;
};

std::span<const PageFile> page_files();

}  // namespace orvane::ui
