// multipart/form-data bodies, written as they are read. A form's length is
// known before a byte of it is read (from the files' declared sizes), so a
// scan of hundreds of megabytes is sent with a Content-Length while never
// being held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_body.h"

namespace orvane::net {

// Set on the error of a file that ended before its declared size.
extern const ErrorCode unexpected_end;

struct FormFile {
  std::string name;          // the file name sent as "filename"
  Reader reader;             // its content
  std::string content_type;  // empty: by the name's extension
  int64_t size = 0;          // declared size; 0 or less: unknown, read to its end
};

class MultipartForm {
 public:
  // A boundary of 60 random hexadecimal digits.
  MultipartForm();
  // A fixed boundary, for exact bytes in tests.
  explicit MultipartForm(std::string boundary);

  void add_field(std::string name, std::string value);
  void add_file(std::string form_name, FormFile file);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string content_type() const;

  // The body's length, counting each file at its declared size; nullopt when
  // a file's size is unknown. Fails like open(), and with "размер формы ФГИС
  // превышает допустимый предел" when the total passes the largest signed
  // 64-bit value.
  Result<std::optional<uint64_t>> length() const;

  // The body as a stream: fields, then files, in the order they were added.
  // Each file is read as the stream is pulled; one that yields more than its
  // declared size fails with "размер файла для ФГИС не совпадает с
  // заявленным", one that ends early with an unexpected_end error. Refused at
  // once: a file without a reader or name, or a name or form name with a line
  // break ("некорректное имя файла для отправки"), a malformed content type
  // ("некорректный формат файла для отправки"), a field name with a line
  // break ("не удалось подготовить форму ФГИС"). Call it once: files are
  // read, not rewound.
  Result<Reader> open();

 private:
  struct Part {
    std::string head;  // boundary line and part headers
    std::string value;  // a field's value
    bool is_file = false;
    FormFile file;
  };
  Result<void> check() const;

  std::string boundary_;
  std::vector<Part> parts_;
};

// The media type registered for a file name's extension (the text from its
// last "." when no "/" or "\" follows), or "application/octet-stream".
std::string content_type_for_name(std::string_view file_name);

// A media type "type/subtype" with optional "; name=value" parameters, value a
// token or a quoted string.
bool valid_media_type(std::string_view text);

// A parameter value of a Content-Disposition header in quotes, with `"` and
// `\` escaped, so that no name from outside can close the quotes and add
// parameters of its own.
std::string quoted_parameter(std::string_view value);

}  // namespace orvane::net
