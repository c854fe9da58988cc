/*
 * Maps a file extension to its media type through a sorted constant table. A file name is first
 * reduced to the text from its last dot, then goes through the same lookup as a bare extension.
 * Results are views of string literals, so they stay valid for the whole run, and an empty view
 * means no match.
 */
#include "platform/media_types.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace orvane::platform {

namespace {

struct Registration {
  std::string_view extension;
  std::string_view type;
};

// The documents, scans, signatures and archives a lab exchanges with FGIS and
// keeps, sorted by extension for the binary search below.
constexpr Registration kRegistrations[] = {
    {"7z", "application/x-7z-compressed"},
    {"bmp", "image/bmp"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"json", "application/json"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"p7m", "application/pkcs7-mime"},
    // Detached CMS signatures, as the signing tools write them.
    {"p7s", "application/pkcs7-signature"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "application/rtf"},
    {"sig", "application/pkcs7-signature"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};
// The binary search needs this order; an entry added out of place stops the build instead of
// making lookups miss.
static_assert(std::ranges::is_sorted(kRegistrations, {}, &Registration::extension));

// A longer extension is unknown without a search (or a copy of its text).
constexpr size_t kLongestExtension =
    std::ranges::max(kRegistrations, {}, [](const Registration& r) { return r.extension.size(); })
        .extension.size();

}  // namespace

std::string_view media_type_for_extension(std::string_view extension) {
  // Only one dot is dropped, so "..pdf" becomes ".pdf" and matches nothing.
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension.empty() || extension.size() > kLongestExtension) return {};
  std::string lower(extension);
  for (char& c : lower) {
    // Only ASCII letters are folded, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto* it = std::ranges::lower_bound(kRegistrations, std::string_view(lower), {},
                                            &Registration::extension);
  // lower_bound() gives the first entry not less than the key, which need not be equal: "docm"
  // lands on "docx", so the match is checked.
  return it != std::end(kRegistrations) && it->extension == lower ? it->type : std::string_view();
}

std::string_view media_type_for_file_name(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  // In "archive.d/readme" the last dot belongs to a folder, so the name has no extension.
  if (dot == std::string_view::npos ||
      file_name.find_first_of("/\\", dot) != std::string_view::npos) {
    return {};
  }
  // "scan.tar.GZ" passes on ".GZ" and gets the gzip type; a name ending in a dot passes "." and
  // gets an empty result.
  return media_type_for_extension(file_name.substr(dot));
}

}  // namespace orvane::platform
