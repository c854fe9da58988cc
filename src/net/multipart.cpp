/*
 * Builds multipart/form-data bodies that are produced piece by piece as a reader pulls them. Parts
 * are collected first with their headers ready made; a name that would break a header leaves the
 * part's head empty, and check() turns that into an error later. length() and open() both start
 * with check() and have to agree byte for byte on the framing. open() moves the files into a
 * shared stream state and empties the form, so length() has to be called before it.
 */
#include "net/multipart.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/media_types.h"

namespace orvane::net {

const ErrorCode unexpected_end{"unexpected_end"};

namespace {

constexpr std::string_view kBadFileName = "некорректное имя файла для отправки";
constexpr std::string_view kBadFileType = "некорректный формат файла для отправки";

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_parameter_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

size_t token_length(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_parameter_token_char(s[n])) ++n;
  return n;
}

void skip_space(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

}  // namespace

std::string content_type_for_name(std::string_view file_name) {
  const std::string_view registered = platform::media_type_for_file_name(file_name);
  return registered.empty() ? "application/octet-stream" : std::string(registered);
}

// Eats `s` from the front. For "text/plain; charset=utf-8" the code takes "text", "/" and "plain",
// then one turn of the loop takes ";", "charset", "=" and "utf-8", and the next finds nothing left
// and accepts.
bool valid_media_type(std::string_view s) {
  skip_space(s);
  size_t n = token_length(s);
  if (n == 0) return false;
  s.remove_prefix(n);
  if (s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  n = token_length(s);
  if (n == 0) return false;
  s.remove_prefix(n);
  for (;;) {
    skip_space(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_space(s);
    if (s.empty()) return true;  // a trailing ";" is harmless
    n = token_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
    if (s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character with it, so an escaped quote doesn't close the
        // string. An escaped line break passes as well, which is why check() tests for line breaks
        // itself.
        if (c == '\\') {
          if (s.empty()) return false;
          s.remove_prefix(1);
        } else if (c == '\r' || c == '\n') {
          return false;
        }
      }
      if (!closed) return false;
    } else {
      n = token_length(s);
      if (n == 0) return false;
      s.remove_prefix(n);
    }
  }
}

std::string quoted_parameter(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

MultipartForm::MultipartForm() : boundary_(hex_encode(crypto::random_bytes(30))) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartForm::add_field(std::string name, std::string value) {
  Part p;
  // `head` holds the header lines alone; the boundary line before them and the blank line after
  // them are added by length() and open().
  p.head = "Content-Disposition: form-data; name=" + quoted_parameter(name) + "\r\n";
  p.value = std::move(value);
  if (has_line_break(name)) p.head.clear();  // refused by check()
  parts_.push_back(std::move(p));
}

void MultipartForm::add_file(std::string form_name, FormFile file) {
  Part p;
  p.is_file = true;
  // Reads `file` before it is moved from below. A type given by the caller goes into the head
  // untested; check() tests it before a stream is built.
  std::string type = file.content_type.empty() ? content_type_for_name(file.name) : file.content_type;
  if (!has_line_break(form_name) && !has_line_break(file.name)) {
    p.head = "Content-Disposition: form-data; name=" + quoted_parameter(form_name) +
             "; filename=" + quoted_parameter(file.name) + "\r\nContent-Type: " + type + "\r\n";
  }
  p.file = std::move(file);
  parts_.push_back(std::move(p));
}

Result<void> MultipartForm::check() const {
  for (const auto& p : parts_) {
    if (!p.is_file) {
      if (p.head.empty()) return fail("не удалось подготовить форму ФГИС");
      continue;
    }
    if (p.head.empty() || !p.file.reader || p.file.name.empty()) return fail(std::string(kBadFileName));
    // The line break test is not covered by valid_media_type(), which lets one through after a
    // backslash in a quoted string.
    if (!p.file.content_type.empty() &&
        (has_line_break(p.file.content_type) || !valid_media_type(p.file.content_type))) {
      return fail(std::string(kBadFileType));
    }
  }
  return ok();
}

namespace {

// Framing around part `index` of `count`: the boundary line before its
// headers, and the closing boundary after the last part.
std::string part_prefix(const std::string& boundary, size_t index) {
  // The line break before a later boundary belongs to the delimiter, not to the content ahead of
  // it, so a part's bytes stay exact. With boundary "X", part 0 gets "--X\r\n" and part 1
  // "\r\n--X\r\n".
  return (index == 0 ? "--" : "\r\n--") + boundary + "\r\n";
}
std::string closing(const std::string& boundary, size_t count) {
  return (count == 0 ? "--" : "\r\n--") + boundary + "--\r\n";
}

}  // namespace

Result<std::optional<uint64_t>> MultipartForm::length() const {
  ORVANE_TRY(check());
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  bool known = true;
  auto add = [&](uint64_t n) {
    // Written as a subtraction so that the test itself can't overflow; `total` never passes
    // kLimit.
    if (n > kLimit - total) return false;
    total += n;
    return true;
  };
  bool fits = true;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Part& p = parts_[i];
    // The 2 is the blank line that open() adds after the head. With boundary "X" and a field "a"
    // of value "hi", the sum is 5 + 42 + 2 + 2, plus 9 for the closing line: 60.
    fits = fits && add(part_prefix(boundary_, i).size() + p.head.size() + 2);
    if (!p.is_file) {
      fits = fits && add(p.value.size());
    } else if (p.file.size <= 0) {
      // The sum goes on, so a form over the limit fails even when its full length is unknown.
      known = false;
    } else {
      fits = fits && add(static_cast<uint64_t>(p.file.size));
    }
  }
  fits = fits && add(closing(boundary_, parts_.size()).size());
  if (!fits) return fail("размер формы ФГИС превышает допустимый предел");
  if (!known) return std::optional<uint64_t>();
  return std::optional<uint64_t>(total);
}

namespace {

struct Segment {
  std::string bytes;  // framing, headers or a field's value
  bool is_file = false;
  FormFile file;
};

struct FormStream {
  std::vector<Segment> segments;
  size_t index = 0;
  size_t offset = 0;          // into the current text segment
  uint64_t file_read = 0;     // of the current file

  // Hands out bytes of at most one segment per call. A result of 0 means the end of the body, so
  // finished segments are passed over inside the loop instead of being reported. `buf` must not be
  // empty, or that meaning is lost.
  Result<size_t> read(std::span<char> buf) {
    while (index < segments.size()) {
      Segment& s = segments[index];
      if (!s.is_file) {
        if (offset < s.bytes.size()) {
          const size_t n = std::min(buf.size(), s.bytes.size() - offset);
          std::memcpy(buf.data(), s.bytes.data() + offset, n);
          offset += n;
          return n;
        }
        next();
        continue;
      }
      const int64_t declared = s.file.size;
      if (declared <= 0) {
        const size_t n = ORVANE_TRY(s.file.reader(buf));
        if (n > 0) return n;
        next();
        continue;
      }
      const uint64_t left = static_cast<uint64_t>(declared) - file_read;
      if (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
        const size_t n = ORVANE_TRY(s.file.reader(buf.first(want)));
        if (n == 0) {
          return fail(Error("файл для ФГИС закончился раньше заявленного размера", &unexpected_end));
        }
        file_read += n;
        return n;
      }
      // Every declared byte is out; the source must be at its end.
      char probe;
      // The last declared bytes are already handed out, so an oversized file shows only on the
      // call after them, and the caller has to read on until 0. A file declared as 5 bytes, read
      // with a 3-byte buffer, gives 3, then 2, then this probe.
      const size_t extra = ORVANE_TRY(s.file.reader(std::span<char>(&probe, 1)));
      if (extra > 0) return fail("размер файла для ФГИС не совпадает с заявленным");
      next();
    }
    return size_t{0};
  }

  void next() {
    // A finished file's source is dropped at once, closing what it holds.
    segments[index].file.reader = nullptr;
    ++index;
    offset = 0;
    file_read = 0;
  }
};

}  // namespace

Result<Reader> MultipartForm::open() {
  ORVANE_TRY(check());
  auto stream = std::make_shared<FormStream>();
  // Gathers framing, heads and field values until a file interrupts it, so segments alternate
  // between text and file: a form with two files makes five.
  std::string text;
  for (size_t i = 0; i < parts_.size(); ++i) {
    Part& p = parts_[i];
    text += part_prefix(boundary_, i);
    text += p.head;
    text += "\r\n";
    if (!p.is_file) {
      text += p.value;
      continue;
    }
    stream->segments.push_back({std::move(text), false, {}});
    // A moved-from string has an unspecified value, so it is emptied before more is added.
    text.clear();
    stream->segments.push_back({"", true, std::move(p.file)});
  }
  text += closing(boundary_, parts_.size());
  stream->segments.push_back({std::move(text), false, {}});
  parts_.clear();
  return Reader([stream](std::span<char> buf) { return stream->read(buf); });
}

}  // namespace orvane::net
