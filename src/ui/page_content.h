// Lookup of the compiled-in page files by the path a request names, shared by
// the window's custom scheme and the page server so both serve the same bytes
// under the same media types.
#pragma once

#include <string_view>

#include "ui/pages.h"

namespace orvane::ui {

// The file for a request path ("/fendix.html", "/style.css?v=1"); the query
// and fragment are ignored and "/" stands for `index_page`. Null when no file
// has that exact path: nothing is ever looked up on disk, so there is no path
// to climb out of.
const PageFile* find_page(std::string_view request_path, std::string_view index_page);

// The media type for a file name, by its extension; text types carry UTF-8.
std::string_view media_type(std::string_view path);

}  // namespace orvane::ui
