/*
 * Checks the lookup of a media type from an extension and from a file name, each through a table
 * of inputs and expected strings. An extension that is not known gives an empty string, not an
 * error or a default type, so the tables mix hits with near misses.
 */
#include "platform/media_types.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane::platform {
namespace {

// One leading dot is optional and letter case is ignored, so ".JPeg" gives image/jpeg. A second
// dot is not stripped, and "pdfx" finds nothing because the whole extension must match.
TEST(MediaTypes, ByExtension) {
  const struct {
    std::string_view extension, type;
  } cases[] = {
      // The registered types are bare: no charset guessed from a name.
      {"xml", "text/xml"},
      {".txt", "text/plain"},
      {"csv", "text/csv"},
      {"PDF", "application/pdf"},
      {".JPeg", "image/jpeg"},
      {"tif", "image/tiff"},
      {".p7s", "application/pkcs7-signature"},
      {"sig", "application/pkcs7-signature"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"7z", "application/x-7z-compressed"},
      {"zip", "application/zip"},
      {"exe", ""},
      {"", ""},
      {".", ""},
      {"..pdf", ""},
      {"pdfx", ""},
      {"xhtmlx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for_extension(c.extension), c.type) << c.extension;
}

// The extension is the text from the last "." when no separator follows it.
TEST(MediaTypes, ByFileName) {
  const struct {
    std::string_view name, type;
  } cases[] = {
      {"protocol.xml", "text/xml"},
      {"notes.TXT", "text/plain"},
      {"protocol.xml.p7s", "application/pkcs7-signature"},
      {"archive.tar.gz", "application/gzip"},
      {"archive.tar.bz2", ""},
      {"folder.pdf/file", ""},
      {"folder.pdf\\file", ""},
      {"folder/scan.pdf", "application/pdf"},
      {"C:\\scans\\scan.PNG", "image/png"},
      {"README", ""},
      {"trailing.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for_file_name(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace orvane::platform
