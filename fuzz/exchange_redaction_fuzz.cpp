// Exchange records reach disk and support staff. Whatever FGIS or the lab's
// page sends, the session's credential and a secret query value planted in it
// must not come out of any of the redactor's entry points, and every preview
// stays within its limit.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fendix/exchanges/internal/redaction.h"

namespace fendix = orvane::fendix;

namespace {

constexpr std::string_view kCredential = "Zq7SessionKey9x";
constexpr std::string_view kQueryValue = "Qv4QueryValue8y";

void require(bool ok) {
  if (!ok) std::abort();
}

void clean(std::string_view out) {
  require(out.find(kCredential) == std::string_view::npos);
  require(out.find(kQueryValue) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find(kCredential) != std::string_view::npos || input.find(kQueryValue) != std::string_view::npos) {
    return 0;
  }
  const fendix::ExchangeRedactor redactor({std::string(kCredential)}, {{"ticket", std::string(kQueryValue)}});

  // The planted values between the two halves of the input, cut where its
  // first byte says.
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string planted;
  planted.append(input.substr(0, cut)).append(kCredential).append(" ").append(kQueryValue).append(input.substr(cut));

  for (const std::string_view text : {input, std::string_view(planted)}) {
    auto free_text = redactor.text(text);
    clean(free_text);

    auto path = redactor.path(text);
    clean(path);
    require(path.size() <= fendix::kPathLimit);

    if (auto preview = redactor.json_preview(text)) {
      clean(preview->text);
      require(preview->text.size() <= fendix::kPreviewLimit);
    }

    fendix::ExchangeRequestContent json_body;
    json_body.json = std::string(text);
    auto body = redactor.request_body(json_body);
    clean(body);
    require(body.size() <= fendix::kPreviewLimit);

    fendix::ExchangeRequestContent form;
    form.fields = {{"comment", std::string(text)}, {std::string(text), "x"}};
    form.files = {{.form_name = "file", .file_name = std::string(text), .content_type = "", .size = 10}};
    form.form = true;
    auto form_text = redactor.request_body(form);
    clean(form_text);
    require(form_text.size() <= fendix::kPreviewLimit);

    for (std::string_view media : {"application/json", "text/html", "text/plain", "application/xml", ""}) {
      fendix::ExchangeResponsePrefix prefix{.data = std::string(text), .total = text.size(),
                                            .content_length = -1, .eof = true};
      auto response = redactor.response_body(prefix, media);
      clean(response.text);
      require(response.text.size() <= fendix::kPreviewLimit);
    }
  }
  return 0;
}
