// Implements internal/directory_rows.h.
//
// A small scanner walks the outer list or object byte by byte and finds where
// each row starts and ends; only the row's own bytes go through the JSON
// reader, so at most one row is ever half-built. Each row is kept as its
// compact text once checked.
#include "fendix/directories/internal/directory_rows.h"

#include <optional>

#include "fendix/directories/internal/directory_values.h"

namespace orvane::fendix {
namespace {

constexpr std::string_view kNoDirectory = "Не удалось получить справочник ФГИС";
constexpr std::string_view kBadDirectory = "ФГИС вернул некорректный справочник";
constexpr std::string_view kBadEquipmentList = "ФГИС вернул некорректный список СИ";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Types of the reader are its members, not file-local: a unity build
// includes this file, and g++ warns about a file-local type inside a class
// of an included file.
struct DirectoryRowReader::Impl {
  enum class State {
    start,
    first_element,  // after "[" or "{"
    next_element,   // after ","
    after_element,
    key,            // inside a member name
    colon,
    member_value,
    row,
    done,
  };

  bool strict;
  State state = State::start;
  bool object = false;  // the rows are the members of an object
  std::optional<Error> failed;
  json::Value rows = json::Array{};
  // The row being read.
  json::Parser parser;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // The member name being read, quotes included.
  std::string key;

  explicit Impl(bool strict_ids) : strict(strict_ids) {}

  // Fails now and on every later call.
  Error fail_with(std::string_view text) {
    failed = Error(std::string(text));
    return *failed;
  }

  Result<void> end_row() {
    auto row = parser.finish();
    if (!row || !row->is_object()) return fail(fail_with(kBadDirectory));
    const json::Value* id = row->find("id");
    if (!id || id->is_null()) return fail(fail_with(kBadDirectory));
    if (strict && !directory_positive_id(*id)) return fail(fail_with(kBadEquipmentList));
    // Rows are only passed on: as text a directory of tens of thousands of
    // them takes about a third of what the decoded objects would.
    rows.as_array().push_back(json::Value::compact(*row));
    state = State::after_element;
    return ok();
  }

  Result<void> end_key() {
    auto name = json::parse(key);
    key.clear();
    if (!name || !name->is_string()) return fail(fail_with(kBadDirectory));
    // FGIS answers a failed directory with an object that names it.
    if (name->as_string() == "error" || name->as_string() == "tlError") {
      return fail(fail_with(kNoDirectory));
    }
    state = State::colon;
    return ok();
  }

  void begin_row() {
    parser = json::Parser();
    depth = 0;
    in_string = false;
    escaped = false;
    state = State::row;
  }

  // Reads a row's bytes from `at` on; returns where the row ended (one past
  // its closing brace), or the chunk's size when it goes on.
  Result<size_t> row_bytes(std::string_view chunk, size_t at) {
    size_t i = at;
    for (; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          break;
        }
      }
    }
    if (!parser.write(chunk.substr(at, i - at))) return fail(fail_with(kBadDirectory));
    if (depth == 0) ORVANE_TRY(end_row());
    return i;
  }

  Result<size_t> key_bytes(std::string_view chunk, size_t at) {
    size_t i = at;
    for (; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        ++i;
        key.append(chunk.substr(at, i - at));
        ORVANE_TRY(end_key());
        return i;
      }
    }
    key.append(chunk.substr(at));
    // A member name is short; one that is not is no directory of FGIS.
    if (key.size() > 4096) return fail(fail_with(kBadDirectory));
    return i;
  }

  Result<void> write(std::string_view chunk) {
    if (failed) return fail(*failed);
    size_t i = 0;
    while (i < chunk.size()) {
      if (state == State::done) return ok();
      if (state == State::row) {
        i = ORVANE_TRY(row_bytes(chunk, i));
        continue;
      }
      if (state == State::key) {
        i = ORVANE_TRY(key_bytes(chunk, i));
        continue;
      }
      const char c = chunk[i++];
      if (is_space(c)) continue;
      const char close = object ? '}' : ']';
      switch (state) {
        case State::start:
          if (c != '[' && c != '{') return fail(fail_with(kNoDirectory));
          object = c == '{';
          state = State::first_element;
          break;
        case State::first_element:
        case State::next_element:
          if (c == close && state == State::first_element) {
            state = State::done;
          } else if (object && c == '"') {
            // Not `key = "\""`: g++ 12 takes that assignment for an
            // overlapping copy at -O2 (a false -Wrestrict).
            key.assign(1, '"');
            escaped = false;
            state = State::key;
          } else if (!object && c == '{') {
            begin_row();
            --i;  // the brace is the row's first byte
          } else {
            return fail(fail_with(kBadDirectory));
          }
          break;
        case State::after_element:
          if (c == ',') {
            state = State::next_element;
          } else if (c == close) {
            state = State::done;
          } else {
            return fail(fail_with(kBadDirectory));
          }
          break;
        case State::colon:
          if (c != ':') return fail(fail_with(kBadDirectory));
          state = State::member_value;
          break;
        case State::member_value:
          if (c != '{') return fail(fail_with(kBadDirectory));
          begin_row();
          --i;
          break;
        default:
          break;
      }
    }
    return ok();
  }

  Result<json::Value> finish() {
    if (failed) return fail(*failed);
    if (state == State::start) return fail(fail_with(kNoDirectory));
    if (state == State::row || state == State::key || state == State::colon ||
        state == State::member_value || state == State::next_element) {
      return fail(fail_with(kBadDirectory));
    }
    return std::move(rows);
  }
};

DirectoryRowReader::DirectoryRowReader(bool strict) : impl_(new Impl(strict)) {}
DirectoryRowReader::~DirectoryRowReader() { delete impl_; }

Result<void> DirectoryRowReader::write(std::string_view chunk) { return impl_->write(chunk); }
Result<json::Value> DirectoryRowReader::finish() { return impl_->finish(); }

Result<json::Value> decode_directory_rows(std::string_view raw, bool strict) {
  DirectoryRowReader reader(strict);
  ORVANE_TRY(reader.write(raw));
  return reader.finish();
}

}  // namespace orvane::fendix
