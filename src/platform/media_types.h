// Media types by file extension: the built-in table that stands in for the
// system's registry of media types. Every reader of a file's type by its
// name (multipart forms, the exchange records) uses this one table, so the
// same file gets the same type everywhere and on every machine.
//
// The values are the bare registered types, without parameters: a form part
// or a record shows what the registry would say, and a charset guessed from
// an extension would be a claim about content nobody looked at.
#pragma once

#include <string_view>

namespace orvane::platform {

// The type registered for an extension, given with or without its leading
// "." and in any letter case; empty when none is.
std::string_view media_type_for_extension(std::string_view extension);

// The type registered for a file name's extension: the text from its last
// "." when no "/" or "\" follows it. Empty when the name has no extension or
// its extension is not registered.
std::string_view media_type_for_file_name(std::string_view file_name);

}  // namespace orvane::platform
