// The user's file of extra trusted certificates, reduced to its certificates.
#pragma once

#include <string>

namespace orvane::net {

// The certificates of a PEM text written out again as PEM, so that whatever
// else the file holds (keys, comments) never reaches the TLS library.
// `count`: how many were found.
std::string pem_certificates(const std::string& pem, int& count);

}  // namespace orvane::net
