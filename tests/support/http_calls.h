// Plain HTTP/1.1 calls the tests and benchmarks make to a program's page
// server. The bodies live in the test-support library, so that a test file
// that talks to a program reads no Boost.Asio or Beast header: compiling
// those once instead of in every such file is most of their build time.
#pragma once

#include <string>

namespace orvane::testing {

// The request methods the tests use.
enum class Method { get, post, delete_ };

struct HttpReply {
  int status = 0;
  std::string body;
};

// POSTs `body` as JSON to `target` of the page server at "host:port", as the
// window's page does: with its Origin and the page server's `token`. A zero
// status and no body when the connection or the reply failed.
HttpReply page_call(const std::string& host_port, const std::string& target,
                    const std::string& body, const std::string& token);

}  // namespace orvane::testing
