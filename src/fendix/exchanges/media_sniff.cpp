/*
 * Guesses a media type from the leading bytes of a resource. sniff_media_type cuts the input to
 * the header length and runs its checks in a fixed order, where the first hit decides: markup and
 * PDF, masked signatures, the MP4 and WebM layouts, and last a search for binary bytes. The checks
 * share no state and work on views into the caller's bytes. The helpers that read by index do not
 * check bounds, so their callers compare sizes first.
 */
#include "fendix/exchanges/media_sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvane::fendix {

namespace {

// Only the first bytes of a resource are looked at, as browsers do.
constexpr size_t kResourceHeader = 1445;

using Bytes = std::string_view;

// The cast matters where char is signed: 0x89 would otherwise widen to a negative number and
// differ from the constant 0x89.
uint8_t byte_at(Bytes data, size_t i) { return static_cast<uint8_t>(data[i]); }

// A pattern with its mask; bytes of `data` are masked before comparing.
struct Pattern {
  // Bytes under a zero mask must be zero here too, because only the data is masked: the RIFF size
  // field is four zero bytes, so it fits a file of whatever size.
  Bytes pattern;
  Bytes mask;  // same length as pattern
  std::string_view type;
};

bool matches(Bytes data, const Pattern& p, size_t from = 0) {
  if (data.size() < from + p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    if ((byte_at(data, from + i) & static_cast<uint8_t>(p.mask[i])) !=
        static_cast<uint8_t>(p.pattern[i])) {
      return false;
    }
  }
  return true;
}

bool is_sniff_space(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool is_tag_terminating(uint8_t b) { return b == 0x20 || b == 0x3E; }

// Markup that identifies HTML, compared without letter case ("\xdf" clears the
// lower-case bit of letters), after leading white space, and followed by a
// space or ">".
constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

// The extra byte in the size check is the one after the tag: "<a href" matches "<A", while "<abbr"
// and data ending right after "<a" do not.
bool html_tag_at(Bytes data, size_t from, std::string_view tag) {
  if (data.size() < from + tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t b = byte_at(data, from + i);
    const auto want = static_cast<uint8_t>(tag[i]);
    // Only letters are folded: 'h' 0x68 becomes 0x48, but clearing that bit in '1' would turn 0x31
    // into 0x11 and "<H1" could not match.
    if (want >= 'A' && want <= 'Z') b &= 0xDF;
    if (b != want) return false;
  }
  return is_tag_terminating(byte_at(data, from + tag.size()));
}

// Leading white space is skipped for HTML and XML only; "%PDF-" must stand at the first byte. An
// empty result means no hit.
std::string_view scriptable_type(Bytes data) {
  size_t start = 0;
  while (start < data.size() && is_sniff_space(byte_at(data, start))) ++start;
  for (std::string_view tag : kHtmlTags) {
    if (html_tag_at(data, start, tag)) return "text/html";
  }
  if (data.substr(start).starts_with("<?xml")) return "text/xml";
  if (data.starts_with("%PDF-")) return "application/pdf";
  return {};
}

using namespace std::string_view_literals;

// Patterns with zero bytes need the sv suffix, as a plain literal converted to a view ends at its
// first zero. The literal is split before "AVI " and "AIFF" because "\x00A" would read as the
// single byte 0x0A. Byte order marks are matched before the binary search, so UTF-16 text with
// zero bytes still counts as text.
const Pattern kFixedPatterns[] = {
    {"%!PS-Adobe-"sv, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv, "application/postscript"},
    {"\xfe\xff"sv, "\xff\xff"sv, "text/plain"},
    {"\xff\xfe"sv, "\xff\xff"sv, "text/plain"},
    {"\xef\xbb\xbf"sv, "\xff\xff\xff"sv, "text/plain"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"},
    {"BM"sv, "\xff\xff"sv, "image/bmp"},
    {"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"},
    {"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"},
    // Audio and video.
    {".snd"sv, "\xff\xff\xff\xff"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/aiff"},
    {"ID3"sv, "\xff\xff\xff"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xff\xff\xff\xff\xff"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVE"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/wave"},
    // Archives.
    {"\x1f\x8b\x08"sv, "\xff\xff\xff"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xff\xff\xff\xff"sv, "application/zip"},
    {"Rar \x1a\x07\x00"sv, "\xff\xff\xff\xff\xff\xff\xff"sv, "application/x-rar-compressed"},
};

uint32_t big_endian32(Bytes data, size_t at) {
  return (uint32_t{byte_at(data, at)} << 24) | (uint32_t{byte_at(data, at + 1)} << 16) |
         (uint32_t{byte_at(data, at + 2)} << 8) | uint32_t{byte_at(data, at + 3)};
}

// An ISO base media file whose brands name MP4.
bool mp4_signature(Bytes data) {
  if (data.size() < 12) return false;
  const uint32_t box_size = big_endian32(data, 0);
  // Refusing a box that runs past the available bytes keeps the reads in the loop below within
  // data.
  if (box_size > data.size() || box_size % 4 != 0 || box_size < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the minor version at bytes 12 to 15; a box of size 24 has them at 16
  // and 20. Three characters are compared, so both mp41 and mp42 fit.
  for (size_t at = 16; at + 3 <= box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size number starting at `at`.
size_t vint_length(Bytes data, size_t at) {
  // The length is one more than the number of leading zero bits: 0x84 gives 1, 0x40 gives 2. The
  // cap at 8 also ends the loop for 0x00.
  size_t length = 1;
  uint8_t mask = 0x80;
  while (length < 8 && (byte_at(data, at) & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// An EBML document whose DocType is "webm".
bool webm_signature(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1a\x45\xdf\xa3"sv) return false;
  size_t at = 4;
  // Looks for the DocType identifier without parsing the elements before it, and the first hit
  // decides. In 42 82 84 the size 0x84 takes one byte, so the name is read right after it.
  while (at + 1 < data.size() && at < 38) {
    if (byte_at(data, at) == 0x42 && byte_at(data, at + 1) == 0x82) {
      at += 2;
      if (at >= data.size()) return false;
      at += vint_length(data, at);
      return at + 4 <= data.size() && data.substr(at, 4) == "webm";
    }
    ++at;
  }
  return false;
}

bool binary_data_byte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string sniff_media_type(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kResourceHeader));
  // The body is never rendered, so sniffing as for a document costs nothing and
  // catches a PDF that declares itself as text.
  if (auto type = scriptable_type(data); !type.empty()) return std::string(type);
  for (const Pattern& p : kFixedPatterns) {
    if (matches(data, p)) return std::string(p.type);
  }
  // Both must precede the binary search, which would stop at the zero bytes of an MP4 box size or
  // at WebM's leading 0x1A and answer application/octet-stream.
  if (mp4_signature(data)) return "video/mp4";
  if (webm_signature(data)) return "video/webm";
  for (char c : data) {
    if (binary_data_byte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace orvane::fendix
