#include "ui/page_content.h"

#include <array>
#include <utility>

namespace orvane::ui {

// Finds a compiled-in file by exact path and names a media type by extension. "/style.css?v=1" is
// cut at index 10 to "/style.css"; without "?" or "#" the whole path is kept.
const PageFile* find_page(std::string_view request_path, std::string_view index_page) {
  auto end = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, end);
  if (path == "/" || path.empty()) path = index_page;
  for (const auto& file : page_files()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string_view media_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
  }};
  // Only the last path segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  // "app.min.js" gives ".js".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    // The match is case-sensitive: ".PNG" falls through to the generic binary type.
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace orvane::ui
