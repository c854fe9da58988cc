// Bodies of outbound requests and answers move as streams, so that large scans
// and downloads never sit in memory whole: a request body is pulled from a
// Reader as the connection can take it, an answer is pushed to a Writer as it
// arrives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::net {

// Fills the front of `buf` with the next bytes and returns how many; 0 means
// the end. An error ends the request that reads it and is what it returns.
using Reader = std::function<Result<size_t>(std::span<char> buf)>;

// Takes the next bytes of a stream; an error stops the transfer and is what
// the transfer returns.
using Writer = std::function<Result<void>(std::string_view data)>;

// The bytes of `data`, once.
Reader string_reader(std::string data);

// The content of a file, read as it is pulled; the file is opened now, so a
// missing or unreadable file is refused here rather than half way through a
// request.
Result<Reader> file_reader(const std::filesystem::path& path);

}  // namespace orvane::net
