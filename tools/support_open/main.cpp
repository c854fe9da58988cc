// orvane-support-open: what support runs on what a lab sends. Given the
// support private key, it opens one sealed request, or every sealed request
// of an exchange file, and prints what the lab's program sealed.
//
//   orvane-support-open --key-file KEY [FILE]
//
// KEY holds the private key as 43 characters of unpadded base64url (white
// space around it is ignored); it is read from a file so that it never
// shows in the process list. FILE (standard input when absent or "-") holds
// either one sealed request ("ORVANECLIENT1....") or an exchange file (a JSON
// array of exchanges). For a sealed request the message inside is printed as
// it was sealed; for an exchange file the array is printed with each
// "sealedRequest" replaced by "openedRequest", the message as JSON.
//
// Exit status: 0 when everything opened, 1 when something did not (the
// reason on standard error), 2 for wrong arguments.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "fendix/exchanges/exchange_store.h"

namespace {

using namespace orvane;

std::string trimmed(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

bool read_all(const std::string& path, std::string& out) {
  if (path == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

int usage() {
  std::cerr << "использование: orvane-support-open --key-file КЛЮЧ [ФАЙЛ]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file;
  std::string input = "-";
  bool input_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--key-file" && i + 1 < argc) {
      key_file = argv[++i];
    } else if (!input_given && (arg == "-" || !arg.starts_with("-"))) {
      input = std::string(arg);
      input_given = true;
    } else {
      return usage();
    }
  }
  if (key_file.empty()) return usage();

  std::string key_text;
  if (!read_all(key_file, key_text)) {
    std::cerr << "не удалось прочитать файл ключа " << key_file << "\n";
    return 1;
  }
  auto secret_key = base64url_decode(trimmed(std::move(key_text)));
  if (!secret_key || secret_key->size() != 32) {
    std::cerr << "файл ключа должен содержать закрытый ключ поддержки: 43 знака base64url\n";
    return 1;
  }

  std::string content;
  if (!read_all(input, content)) {
    std::cerr << "не удалось прочитать " << input << "\n";
    return 1;
  }
  content = trimmed(std::move(content));

  if (content.starts_with(fendix::kSealedRequestPrefix)) {
    auto opened = fendix::open_support_request(content, *secret_key);
    if (!opened) {
      std::cerr << opened.error().message() << "\n";
      return 1;
    }
    std::cout << *opened << "\n";
    return 0;
  }

  auto value = json::parse(content);
  if (!value || !value->is_array()) {
    std::cerr << "ожидается запечатанный запрос или файл обмена (массив JSON)\n";
    return 1;
  }
  int failed = 0;
  json::Array out;
  for (const json::Value& item : value->as_array()) {
    json::Value exchange = item;
    const json::Value* sealed = item.find("sealedRequest");
    if (sealed && sealed->is_string()) {
      auto opened = fendix::open_support_request(sealed->as_string(), *secret_key);
      if (!opened) {
        std::cerr << opened.error().message() << "\n";
        ++failed;
      } else if (auto message = json::parse(*opened); !message) {
        std::cerr << message.error().message() << "\n";
        ++failed;
      } else {
        exchange.erase("sealedRequest");
        exchange.set("openedRequest", std::move(*message));
      }
    }
    out.push_back(std::move(exchange));
  }
  std::cout << json::write(json::Value(std::move(out)), json::indented_file_style);
  return failed == 0 ? 0 : 1;
}
