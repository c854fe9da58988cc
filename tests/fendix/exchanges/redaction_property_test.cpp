// Random bodies with planted secrets go through every redaction entry point;
// whatever the shape of the body, no planted secret may come out, and every
// preview stays within its limit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fendix/exchanges/internal/redaction.h"

namespace orvane::fendix {
namespace {

class Planter {
 public:
  explicit Planter(uint32_t seed) : rng_(seed) {
    credential_ = "Tk" + alnum(24);
    query_value_ = "Qv" + alnum(10);
    bearer_ = "Br" + alnum(30);
    key_lines_ = {alnum(64), alnum(64), alnum(17)};
    snils_ = digits(11);
    email_ = "u" + lower(6) + "@" + lower(5) + ".ru";
  }

  ExchangeRedactor redactor() const {
    return ExchangeRedactor({credential_}, {{"session", query_value_}, {"page", "3"}});
  }

  // What must never appear in any output.
  std::vector<std::string> secrets() const {
    std::vector<std::string> s = {credential_, query_value_, bearer_, snils_, email_};
    s.insert(s.end(), key_lines_.begin(), key_lines_.end());
    return s;
  }

  // A few words with one planted secret among them, always standing apart.
  std::string sentence() {
    std::string out;
    const int words = pick(1, 6);
    for (int i = 0; i < words; ++i) out += word() + " ";
    switch (pick(0, 8)) {
      case 0:
        out += credential_;
        break;
      case 1:
        out += "эхо " + query_value_;
        break;
      case 2:
        out += "Authorization: Bearer " + bearer_;
        break;
      case 3:
        out += "key: -----BEGIN PRIVATE KEY-----\n" + key_lines_[0] + "\n" + key_lines_[1] + "\n" +
               key_lines_[2] + "\n-----END PRIVATE KEY-----";
        break;
      case 4:
        out += "СНИЛС " + snils_;
        break;
      case 5:
        out += snils_.substr(0, 3) + "-" + snils_.substr(3, 3) + "-" + snils_.substr(6, 3) + " " +
               snils_.substr(9);
        break;
      case 6:
        out += "почта " + email_;
        break;
      case 7:
        out += "https://fgis.example/a?session=" + query_value_;
        break;
      default:
        out += "token=" + bearer_;
        break;
    }
    for (int i = pick(0, 3); i > 0; --i) out += " " + word();
    return out;
  }

  json::Value json(int depth) {
    const int kind = depth >= 6 ? pick(0, 2) : pick(0, 4);
    switch (kind) {
      case 0:
        return json::Value(sentence());
      case 1:
        // A number when it can be one (no leading zero), else a text.
        return pick(0, 1) ? json::Value::number(snils_).value_or(json::Value(snils_))
                          : json::Value(pick(0, 99));
      case 2:
        return json::Value(word());
      case 3: {
        json::Array a;
        for (int i = pick(0, 4); i > 0; --i) a.push_back(json(depth + 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Value o = json::Object{};
        for (int i = pick(0, 4); i > 0; --i) o.set(word() + std::to_string(i), json(depth + 1));
        if (pick(0, 3) == 0) o.set("password", json::Value(credential_));
        return o;
      }
    }
  }

  std::string html(int depth) {
    static const char* const kTags[] = {"p", "div", "span", "td", "b", "li", "script", "style"};
    std::string out;
    for (int i = pick(1, 3); i > 0; --i) {
      const std::string tag = kTags[pick(0, 7)];
      out += "<" + tag + (pick(0, 1) ? " class=\"x\"" : "") + ">";
      // Inline tags vanish without a trace, so a number glued to the next
      // element's word is one long word, as in plain text; keep them apart.
      out += depth < 5 && pick(0, 1) ? html(depth + 1) : sentence() + " ";
      out += "</" + tag + ">";
    }
    return out;
  }

  std::string text() {
    std::string out;
    for (int i = pick(1, 8); i > 0; --i) out += sentence() + (pick(0, 1) ? "\n" : ". ");
    return out;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  std::string from(std::string_view alphabet, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out.push_back(alphabet[pick(0, static_cast<int>(alphabet.size()) - 1)]);
    return out;
  }
  std::string alnum(int n) {
    return from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", n);
  }
  std::string digits(int n) { return from("0123456789", n); }
  std::string lower(int n) { return from("abcdefghijklmnopqrstuvwxyz", n); }
  std::string word() {
    static const char* const kWords[] = {"протокол", "поверка", "ответ", "ok", "данные",
                                         "№",        "42",      "—",     "x",  "эталон"};
    return kWords[pick(0, 9)];
  }

  std::mt19937 rng_;
  std::string credential_, query_value_, bearer_, snils_, email_;
  std::vector<std::string> key_lines_;
};

ExchangeResponsePrefix whole(const std::string& body) {
  ExchangeResponsePrefix p;
  p.data = body;
  p.total = body.size();
  p.eof = true;
  return p;
}

TEST(ExchangeRedactionProperty, PlantedSecretsNeverSurvive) {
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    Planter planter(seed);
    const ExchangeRedactor r = planter.redactor();
    const std::string json_body = json::write(planter.json(0));
    const std::string html_body = "<html><body>" + planter.html(0) + "</body></html>";
    const std::string text_body = planter.text();

    const auto preview = r.json_preview(json_body);
    ASSERT_TRUE(preview) << json_body;
    struct Output {
      const char* what;
      std::string text;
      size_t limit;
    } outputs[] = {
        {"text", r.text(text_body), SIZE_MAX},
        {"html text", r.text(html_body), SIZE_MAX},
        {"path", r.path("/api/" + text_body), kPathLimit},
        {"json preview", preview->text, kPreviewLimit},
        {"json response", r.response_body(whole(json_body), "application/json").text,
         kPreviewLimit},
        {"html response", r.response_body(whole(html_body), "text/html").text, kPreviewLimit},
        {"text response", r.response_body(whole(text_body), "text/plain").text, kPreviewLimit},
        {"json request",
         r.request_body({.json = json_body, .fields = {}, .files = {}, .form = false}),
         kPreviewLimit},
        {"form request",
         r.request_body({.json = {},
                         .fields = {{"json", json_body}, {"comment", text_body}},
                         .files = {{planter.sentence(), "a.pdf", "", 1}},
                         .form = true}),
         kPreviewLimit},
    };
    for (const auto& out : outputs) {
      EXPECT_LE(out.text.size(), out.limit) << out.what << " seed " << seed;
      for (const auto& secret : planter.secrets()) {
        ASSERT_EQ(out.text.find(secret), std::string::npos)
            << out.what << " seed " << seed << " leaks " << secret << "\nin:\n"
            << out.text;
      }
    }
  }
}

TEST(ExchangeRedactionProperty, LargeBodiesStayWithinTheLimit) {
  Planter planter(7);
  const ExchangeRedactor r = planter.redactor();
  std::string text;
  while (text.size() < 400 * 1024) text += planter.text();
  std::string html = "<div>";
  while (html.size() < 400 * 1024) html += planter.html(0);
  json::Array items;
  size_t size = 0;
  while (size < 400 * 1024) {
    items.push_back(planter.json(0));
    size += json::write(items.back()).size();
  }
  const std::string json_body = json::write(json::Value(std::move(items)));
  for (const auto& [body, media] : {std::pair{text, "text/plain"}, std::pair{html, "text/html"},
                                    std::pair{json_body, "application/json"}}) {
    const std::string out = r.response_body(whole(body), media).text;
    EXPECT_LE(out.size(), kPreviewLimit) << media;
    for (const auto& secret : planter.secrets()) {
      EXPECT_EQ(out.find(secret), std::string::npos) << media << " leaks " << secret;
    }
  }
}

}  // namespace
}  // namespace orvane::fendix
