// Media types where no one declared them truthfully: by content, as browsers
// sniff an unknown type. By a file name's extension, see
// platform/media_types.h.
#pragma once

#include <string>
#include <string_view>

namespace orvane::fendix {

// The media type of `data` (the first bytes of a resource) by the rules for
// identifying an unknown type; "text/plain" when nothing else fits and the
// bytes hold no binary data bytes.
std::string sniff_media_type(std::string_view data);

}  // namespace orvane::fendix
