// Form names, file names and types of a multipart body come from the lab's
// archive and page. What must hold: a form either is refused or, read back
// the way a server splits it, gives exactly the parts that were put in, with
// no name able to add a header or parameter of its own; and its length is
// the one announced.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/multipart.h"

namespace net = orvane::net;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// One quoted parameter value at the start of `s`, unescaped; advances `s`.
bool take_quoted(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  s.remove_prefix(1);
  while (!s.empty()) {
    char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c == '\\') {
      if (s.empty()) return false;
      c = s.front();
      s.remove_prefix(1);
    }
    out.push_back(c);
  }
  return false;
}

struct ReadPart {
  std::string name;
  std::string filename;
  bool has_filename = false;
  std::string content_type;
  std::string body;
};

// A part as a server reads it: header lines up to an empty line, then the body.
bool read_part(std::string_view part, ReadPart& out) {
  size_t end = part.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = part.substr(0, end + 2);
  out.body = std::string(part.substr(end + 4));
  int lines = 0;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    ++lines;
    if (line.starts_with("Content-Type: ")) {
      out.content_type = std::string(line.substr(14));
      continue;
    }
    constexpr std::string_view disposition = "Content-Disposition: form-data; name=";
    if (!line.starts_with(disposition)) return false;
    line.remove_prefix(disposition.size());
    if (!take_quoted(line, out.name)) return false;
    if (line.empty()) continue;
    constexpr std::string_view filename = "; filename=";
    if (!line.starts_with(filename)) return false;
    line.remove_prefix(filename.size());
    if (!take_quoted(line, out.filename) || !line.empty()) return false;
    out.has_filename = true;
  }
  return lines >= 1 && lines <= 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Field name, field value, form name, file name, content, content type.
  std::array<std::string, 6> piece;
  size_t at = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    size_t end = i + 1 == piece.size() ? std::string_view::npos : input.find('\0', at);
    piece[i] = std::string(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) {
      at = input.size();
    } else {
      at = end + 1;
    }
  }

  net::MultipartForm form;
  form.add_field(piece[0], piece[1]);
  form.add_file(piece[2], net::FormFile{.name = piece[3],
                                        .reader = net::string_reader(piece[4]),
                                        .content_type = piece[5],
                                        .size = static_cast<int64_t>(piece[4].size())});
  auto length = form.length();
  auto reader = form.open();
  if (!reader) return 0;
  // An empty file counts as one of unknown size, which has no length.
  require(length.has_value() && length->has_value() == !piece[4].empty());

  std::string body;
  std::array<char, 1024> buf;
  while (true) {
    auto n = (*reader)(buf);
    require(n.has_value());
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  if (*length) require(body.size() == **length);

  const std::string delimiter = "--" + form.boundary();
  require(body.starts_with(delimiter + "\r\n"));
  require(body.ends_with("\r\n" + delimiter + "--\r\n"));
  std::string_view inner(body);
  inner.remove_prefix(delimiter.size() + 2);
  inner.remove_suffix(delimiter.size() + 6);
  const std::string separator = "\r\n" + delimiter + "\r\n";
  size_t cut = inner.find(separator);
  require(cut != std::string_view::npos);
  require(inner.find(separator, cut + 1) == std::string_view::npos);

  ReadPart field;
  ReadPart file;
  require(read_part(inner.substr(0, cut), field));
  require(read_part(inner.substr(cut + separator.size()), file));
  require(field.name == piece[0] && !field.has_filename && field.content_type.empty() && field.body == piece[1]);
  require(file.name == piece[2] && file.has_filename && file.filename == piece[3] && file.body == piece[4]);
  require(file.content_type == (piece[5].empty() ? net::content_type_for_name(piece[3]) : piece[5]));
  return 0;
}
