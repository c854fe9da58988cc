// Media types where no one declared them truthfully: by content, as browsers
// sniff an unknown type, and by a file name's extension (the table that stands
// in for the system's registry of media types).
#pragma once

#include <string>
#include <string_view>

namespace orvane::fendix {

// The media type of `data` (the first bytes of a resource) by the rules for
// identifying an unknown type; "text/plain" when nothing else fits and the
// bytes hold no binary data bytes.
std::string sniff_media_type(std::string_view data);

// The media type registered for an extension given with or without its
// leading "." (letter case ignored); empty when unknown.
std::string media_type_by_extension(std::string_view extension);

}  // namespace orvane::fendix
