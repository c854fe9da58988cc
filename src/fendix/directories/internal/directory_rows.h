// The rows of an FGIS directory reply, read as the reply streams in. A lab's
// instrument directory can run to tens of thousands of rows in one reply, so
// the reply is never held whole: each row is checked as soon as its bytes
// have arrived and only the rows' compact text is kept.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvane::fendix {

// A list of rows, or an object whose member values are the rows (a member
// named "error" or "tlError" is FGIS telling of a failure). Every row must be
// an object with a non-null "id"; with `strict` ids, the id must also be a
// valid instrument identifier. The rows keep the reply's order. Bytes after
// the list's or object's end are not looked at, and a reply cut short after
// whole rows gives the rows read so far.
class DirectoryRowReader {
 public:
  explicit DirectoryRowReader(bool strict);
  ~DirectoryRowReader();
  DirectoryRowReader(const DirectoryRowReader&) = delete;
  DirectoryRowReader& operator=(const DirectoryRowReader&) = delete;

  // The next bytes; after a failure every later call fails the same way.
  Result<void> write(std::string_view chunk);
  // The end of the reply: the rows, as a list of compact values.
  Result<json::Value> finish();

 private:
  struct Impl;
  Impl* impl_;
};

// The same over a whole reply.
Result<json::Value> decode_directory_rows(std::string_view raw, bool strict);

}  // namespace orvane::fendix
