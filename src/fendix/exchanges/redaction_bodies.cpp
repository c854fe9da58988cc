// Part of redaction.h.
// Previews of request and response bodies: what kind of body it is decides
// which rules apply, and every preview ends within kPreviewLimit bytes.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "fendix/exchanges/media_sniff.h"
#include "fendix/exchanges/internal/redaction.h"
#include "platform/media_types.h"

namespace orvane::fendix {

namespace {

constexpr std::string_view kTruncated = "\n[Текст сокращён.]";
constexpr std::string_view kPartial = "\n[Ответ прочитан частично.]";

// Cuts `text` at a character boundary so that it and the truncation suffix
// fit in `limit` bytes.
std::string cut_text(std::string text, size_t limit = kPreviewLimit) {
  if (text.size() <= limit) return text;
  size_t end = limit - kTruncated.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kTruncated;
  return text;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

using text::lower_ascii;

// The type a form file is shown with: its declared type, else the one its
// name's extension is registered for, when either may be named.
std::string file_media(const CapturedFile& file) {
  std::string_view declared = file.content_type;
  declared = declared.substr(0, declared.find(';'));
  if (auto safe = safe_exchange_media(declared); !safe.empty()) return safe;
  return safe_exchange_media(platform::media_type_for_file_name(file.file_name));
}

}  // namespace

std::optional<ExchangePreview> ExchangeRedactor::json_preview(std::string_view raw) const {
  auto decoded = json::parse(raw);
  if (!decoded) return std::nullopt;
  static constexpr json::WriteOptions kPreviewStyle{
      .escape_html = false, .escape_line_separators = true, .indent = "  ", .final_newline = false};
  ExchangePreview preview;
  preview.text = cut_text(json::write(json_value(*decoded, 0), kPreviewStyle));
  if (decoded->is_object()) preview.object = std::move(*decoded);
  return preview;
}

std::string ExchangeRedactor::request_body(const ExchangeRequestContent& content) const {
  auto json_body = [this](std::string_view body) -> std::string {
    if (body.empty()) return "Тело запроса отсутствует.";
    if (body.size() > kBodyLimit) {
      return textf("Запрос содержит %d байт JSON. Тело скрыто: превышен предел %d КиБ.",
                     body.size(), kBodyLimit / 1024);
    }
    auto preview = json_preview(body);
    return preview ? std::move(preview->text) : "Тело запроса скрыто: не удалось проверить JSON.";
  };
  if (!content.form) return json_body(content.json);

  std::vector<std::string> lines;
  for (const auto& [name, value] : content.fields) {
    if (private_exchange_key(name)) {
      lines.push_back(textf("Поле %s: %s.", text(name), kHidden));
    } else if (name == "json") {
      lines.push_back(textf("Поле %s:\n%s", name, json_body(value)));
    } else {
      lines.push_back(textf("Поле %s: %d байт.", text(name), value.size()));
    }
  }
  for (const auto& file : content.files) {
    std::string line = textf("Файл в поле %s", text(file.form_name));
    if (auto media = file_media(file); !media.empty()) line += ", " + media;
    if (file.size > 0) line += textf(", %d байт", file.size);
    line += ".";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "Форма multipart/form-data.";
  for (const auto& line : lines) {
    out += '\n';
    out += line;
  }
  return cut_text(std::move(out));
}

ExchangePreview ExchangeRedactor::response_body(const ExchangeResponsePrefix& prefix,
                                                std::string_view media_type) const {
  const std::string media = lower_ascii(media_type);
  const bool declared_total =
      prefix.content_length >= 0 && static_cast<uint64_t>(prefix.content_length) == prefix.total;
  std::string_view body = text::trim_space(prefix.data);
  if (body.empty()) {
    if (prefix.failed || (!prefix.eof && !declared_total)) {
      return {"Тело ответа не прочитано полностью.", std::nullopt};
    }
    return {"Тело ответа отсутствует.", std::nullopt};
  }

  const bool complete =
      !prefix.failed && (prefix.eof || declared_total) && prefix.total <= kBodyLimit;
  const bool json_like = body.starts_with('{') || body.starts_with('[');
  if (complete && (contains(media, "json") || json_like)) {
    if (auto preview = json_preview(body)) return std::move(*preview);
  }
  if (json_like) {
    if (prefix.total <= kBodyLimit && prefix.content_length <= static_cast<int64_t>(kBodyLimit)) {
      return {"Тело скрыто: ответ содержит неполный или некорректный JSON.", std::nullopt};
    }
    return {textf("Тело JSON скрыто: превышен предел %d КиБ.", kBodyLimit / 1024), std::nullopt};
  }

  // A character cut by the prefix limit is not a sign of binary content.
  if (!complete) {
    for (int drop = 0; drop < 3 && !body.empty() && !text::valid_utf8(body); ++drop) {
      body.remove_suffix(1);
    }
  }
  if (!text::valid_utf8(body) || contains(body, std::string_view("\0", 1)) ||
      !sniff_media_type(prefix.data).starts_with("text/")) {
    return {"Двоичное тело ответа скрыто.", std::nullopt};
  }

  std::string visible = body.starts_with('<') || contains(media, "html") || contains(media, "xml")
                            ? visible_exchange_markup(body)
                            : std::string(body);
  std::string redacted = text(visible);
  std::string out(text::trim_space(redacted));
  if (out.empty()) out = "Ответ не содержит видимого текста.";
  if (complete) return {cut_text(std::move(out)), std::nullopt};
  // Both suffixes must survive the cut: the reader has to know the text is
  // shortened and that the answer itself was not read to its end.
  out = cut_text(std::move(out), kPreviewLimit - kPartial.size());
  out += kPartial;
  return {std::move(out), std::nullopt};
}

}  // namespace orvane::fendix
