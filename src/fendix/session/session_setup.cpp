/*
 * Turns a page's "connect" message into a ready session, one check after another, and gives up at
 * the first that fails. set_up_session fills a single Session: read_page_side sets the API address
 * and the lab headers, decode_connection_code supplies the values of the FGIS headers and the
 * chosen organisation, and then come the compatibility check, the account, the register entry and
 * the card. The order matters, since the FGIS requests need those headers and find_register_entry
 * leaves the showcase_id that company_details asks for.
 */
#include "fendix/session/session_setup.h"

#include <utf8proc.h>

#include <algorithm>
#include <regex>

#include "base/encoding.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "fendix/session/origins.h"
#include "fendix/session/compatibility.h"
#include "net/url.h"

namespace orvane::fendix {
namespace {

constexpr size_t kHeaderValueLimit = 32768;
constexpr size_t kNameLimit = 2048;
constexpr size_t kDocumentNumberLimit = 128;
// The oldest lab client that sends what this set-up reads.
constexpr std::string_view kMinimumClientVersion = "9.0.0960";

bool header_safe(std::string_view value) {
  return value.size() <= kHeaderValueLimit &&
         std::none_of(value.begin(), value.end(), [](char c) {
           // char may be signed, and then a UTF-8 byte such as 0xD0 would be negative and pass for
           // a control character. The cast keeps Cyrillic text acceptable.
           const auto b = static_cast<unsigned char>(c);
           return b < 32 || b == 127;
         });
}

std::string header_text_of(const json::Value& value) {
  std::string text = json::text_of(value);
  return header_safe(text) ? text : std::string();
}

// A lab name or register number goes into pages and FGIS searches; markup or
// line breaks in it mean the code was tampered with or mangled.
bool damaged(std::string_view value, size_t limit) {
  // The set is given with its length of 5 because it ends in a NUL character, which a plain
  // conversion from the literal would take for the end and leave out of the search.
  return value.size() > limit || value.find_first_of(std::string_view("<>\r\n\0", 5)) !=
                                     std::string_view::npos;
}

// Letter case ignored the way people type register numbers: Cyrillic
// letters as well as Latin ones.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = text::decode_utf8(a, i);
    const char32_t y = text::decode_utf8(b, j);
    if (x == y) continue;
    if (x == text::kInvalid || y == text::kInvalid) return false;
    const auto cx = static_cast<utf8proc_int32_t>(x), cy = static_cast<utf8proc_int32_t>(y);
    // One agreeing direction is enough, because some letters meet in just one of them: Greek "σ"
    // and final "ς" have different lower-case forms but the same upper-case "Σ".
    if (utf8proc_tolower(cx) != utf8proc_tolower(cy) &&
        utf8proc_toupper(cx) != utf8proc_toupper(cy)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

// One to 19 digits with no leading zero, so "0", "07" and "12a" are refused. company_details puts
// the ID into a request path as it stands, and digits alone can't add a folder or a query to it.
bool showcase_id_form(std::string_view id) {
  static const std::regex re("^[1-9][0-9]{0,18}$");
  return std::regex_match(id.begin(), id.end(), re);
}

std::string origin_of(std::string_view api) {
  auto url = net::parse_url(api);
  return url ? url->scheme + "://" + url->host : std::string();
}

// Steps that only read the message: the client's version, the API address
// and the lab server's headers.
Result<void> read_page_side(const json::Value& message, const SetupConfig& config,
                            Session& session) {
  const std::string version = json::text_of(message, "version");
  // The form is tested first, so the page's text reaches version_number only when well formed;
  // anything else gets the same request to update.
  if (!valid_version(version) || version_number(version) < version_number(kMinimumClientVersion)) {
    return fail("необходимо обновить клиент Orvane");
  }

  session.api = ORVANE_TRY(normalize_orvane_api(json::text_of(message, "api"), config.allowed_origins));

  static const json::Value kNoHead = json::Object{};
  const json::Value* head = message.find("head");
  if (!head || !head->is_object()) head = &kNoHead;
  net::HttpHeaders headers;
  if (std::string auth = header_text(*head, "auth"); !auth.empty()) {
    headers.push_back({"Auth", std::move(auth)});
  }
  std::string token_id = header_text(*head, "TokenID");
  if (token_id.empty()) token_id = header_text(*head, "tokenid");
  std::string uid = header_text(*head, "uid");
  std::string token = header_text(*head, "token");
  // The three only mean something together; one alone would be refused by
  // the lab server anyway, and sending it would leak it for nothing.
  if (!token_id.empty() && !uid.empty() && !token.empty()) {
    headers.push_back({"TokenID", std::move(token_id)});
    headers.push_back({"UID", std::move(uid)});
    headers.push_back({"Token", std::move(token)});
  }
  // This has to come before the version header is added, after which the list could no longer be
  // empty. A head with a uid and a token but no token ID, and no auth, ends here too.
  if (headers.empty()) return fail("не подтверждена сессия Orvane");
  headers.push_back({"X-Orvane-Fendix-Version", config.app_version});
  session.orvane_headers = std::move(headers);
  return ok();
}

Result<void> check_account(Session& session, const Context& ctx) {
  const json::Value account =
      ORVANE_TRY_WITH(session.fgis(ctx, "GET", "lk/api/account"), "проверка сессии ФГИС: %w");
  if (!valid_fgis_object(account)) return fail("ФГИС не подтвердила сессию пользователя");
  const json::Value& orgs = account.get("orgs");
  // Membership is tested only when the answer carries a list. Without an array the confirmed
  // account is enough, while an empty array leads to the refusal below.
  if (!orgs.is_array()) return ok();
  const std::string wanted = header_text(session.organization, "id");
  for (const json::Value& org : orgs.as_array()) {
    if (header_text(org, "id") == wanted) return ok();
  }
  return fail("выбранная лаборатория отсутствует в сессии ФГИС");
}

Result<void> find_register_entry(Session& session, const Context& ctx) {
  const std::string number = json::text_of(session.organization, "documentNumber");
  json::Value column = json::Object{};
  column.set("name", "regNumber");
  column.set("search", number);
  column.set("type", 0);
  json::Value query = json::Object{};
  query.set("columns", json::Array{column});
  const json::Value list =
      ORVANE_TRY_WITH(session.fgis(ctx, "POST", "api/v1/ral/common/showcases/get", &query),
                      "поиск лаборатории во ФГИС: %w");
  if (!valid_fgis_object(list)) return fail("ФГИС не подтвердила перечень лабораторий");

  std::string found;
  if (const json::Value* items = list.find("items"); items && items->is_array()) {
    for (const json::Value& item : items->as_array()) {
      // The search matches parts of numbers; only the lab's own entry counts.
      const std::string reg = json::text_of(item, "regNumber");
      if (!reg.empty() && !equal_ignoring_case(reg, number)) continue;
      const std::string id = json::text_of(item, "id");
      if (!showcase_id_form(id)) continue;
      // The same ID may come up more than once. Items 17 and 17 give 17, but 17 and 18 are
      // refused, as nothing here tells which of the two is the lab.
      if (found.empty()) {
        found = id;
      } else if (id != found) {
        return fail("ФГИС вернула несколько лабораторий с этим реестровым номером");
      }
    }
  }
  if (found.empty()) return fail("лаборатория не найдена в реестре ФГИС");
  session.showcase_id = std::move(found);
  return ok();
}

}  // namespace

std::string header_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v ? header_text_of(*v) : std::string();
}

Result<std::string> normalize_orvane_api(std::string_view text,
                                         std::span<const std::string> extra_origins) {
  // Accepts "/api", "/api/" and "/lab/v2/api", but not "/api/v1" or "/lab//api". A dot isn't among
  // the folder characters, so no ".." can get through.
  static const std::regex path_re("^/(?:[A-Za-z0-9_-]+/)*api/?$");
  const Error bad("некорректный адрес сервера Orvane");
  auto url = net::parse_url(text::trim_space(text));
  if (!url || !url->has_authority || url->has_user || url->has_query || url->has_fragment ||
      url->host.empty() || !std::regex_match(url->path, path_re)) {
    return fail(bad);
  }
  const std::string origin = url->scheme + "://" + url->host;
  if (!origin_allowed(origin, extra_origins)) return fail(bad);
  std::string path = url->path;
  while (path.ends_with('/')) path.pop_back();
  return origin + path + "/";
}

Result<ConnectionCode> decode_connection_code(std::string_view code, std::string_view selection) {
  const Error undecodable("некорректный код подключения ФГИС");
  auto bytes = base64_decode(code);
  if (!bytes) return fail(undecodable);
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return fail(undecodable);
  // Absent parts are missing data; parts of the wrong kind mean the code is
  // not one at all.
  const json::Value& lk = doc->get("lk");
  if (!lk.is_null() && !lk.is_object()) return fail(undecodable);
  const json::Value& orgs = lk.get("orgs");
  if (!orgs.is_null() && !orgs.is_array()) return fail(undecodable);

  ConnectionCode result;
  result.key = header_text(*doc, "key");
  result.account_id = header_text(lk, "id");
  const json::Value* chosen = nullptr;
  if (orgs.is_array()) {
    for (const json::Value& org : orgs.as_array()) {
      if (!org.is_object()) return fail(undecodable);
      // Without a selection the first organisation wins, but the loop goes on instead of breaking
      // off, so a later entry that is no object still makes the code undecodable.
      if (selection.empty()) {
        if (!chosen) chosen = &org;
        continue;
      }
      if (header_text(org, "id") != selection) continue;
      if (chosen) return fail("организация во ФГИС определена неоднозначно");
      chosen = &org;
    }
  }
  const Error missing("в коде подключения отсутствуют данные выбранной лаборатории ФГИС");
  if (!chosen || result.key.empty() || result.account_id.empty()) return fail(missing);
  // The ID is read as header text because it becomes the orgId header, so one with control
  // characters counts as missing. The name and the number are read as they are and go through
  // damaged instead.
  const std::string id = header_text(*chosen, "id");
  const std::string name = json::text_of(*chosen, "name");
  const std::string number = json::text_of(*chosen, "documentNumber");
  if (id.empty() || name.empty() || number.empty()) return fail(missing);
  if (damaged(name, kNameLimit) || damaged(number, kDocumentNumberLimit)) {
    return fail("в коде подключения повреждены данные выбранной лаборатории");
  }
  result.organization = *chosen;
  return result;
}

// Hands the card back without storing it, so a caller can ask again without changing
// session.company; set_up_session does the storing. An answer for another ID is an error even when
// it is well formed.
Result<json::Value> company_details(Session& session, const Context& ctx) {
  const std::string path = "api/v1/ral/common/companies/" + session.showcase_id;
  json::Value card =
      ORVANE_TRY_WITH(session.fgis(ctx, "GET", path), "проверка карточки лаборатории: %w");
  if (!valid_fgis_object(card) || json::text_of(card, "id") != session.showcase_id) {
    return fail("ФГИС не подтвердила карточку выбранной лаборатории");
  }
  return card;
}

Result<std::shared_ptr<Session>> set_up_session(const Context& ctx, const json::Value& message,
                                                std::shared_ptr<const net::HttpClient> client,
                                                const SetupConfig& config,
                                                const CompatibilityCheck& check) {
  auto session = std::make_shared<Session>();
  ORVANE_TRY(read_page_side(message, config, *session));

  // One limit for all the requests together, not for each: if the compatibility check takes 40 of
  // the 60 seconds, the account, the register search and the card have 20 left between them.
  auto [limited, stop] = ctx.with_timeout(kSetupLimit);
  // Cancels the limited context on every way out, including the early returns inside ORVANE_TRY.
  struct Stop {
    Canceller c;
    ~Stop() { c(); }
  } stop_on_return{stop};

  auto code = ORVANE_TRY(decode_connection_code(json::text_of(message, "code"),
                                                json::text_of(message, "organizationId")));
  // The orgId has to be read here, before code.organization is moved into the session a few lines
  // down.
  session->fgis_headers = {{"Authorization", "Bearer " + code.key},
                           {"lkId", code.account_id},
                           {"orgId", header_text(code.organization, "id")}};
  session->fgis_base = config.fgis_base;
  session->organization = std::move(code.organization);
  session->root = config.root;
  session->client = std::move(client);

  if (auto r = check(*session, limited, config.app_version); !r) {
    // ctx is tested and not limited: when just the time limit runs out, limited is over but ctx
    // isn't, so the timeout is still reported, while a caller that cancelled gets no event.
    if (!ctx.done() && config.on_event) {
      Event event;
      event.server = origin_of(session->api);
      event.command = std::string(kCompatibilityJob);
      event.operation_id = random_id();
      event.level = EventLevel::danger;
      event.text = r.error().message();
      config.on_event(event);
    }
    return fail(r.error());
  }
  ORVANE_TRY(check_account(*session, limited));
  ORVANE_TRY(find_register_entry(*session, limited));
  session->company = ORVANE_TRY(company_details(*session, limited));
  return session;
}

Result<std::shared_ptr<Session>> set_up_session(const Context& ctx, const json::Value& message,
                                                std::shared_ptr<const net::HttpClient> client,
                                                const SetupConfig& config) {
  return set_up_session(ctx, message, std::move(client), config,
                        [](Session& session, const Context& limited, std::string_view version)
                            -> Result<void> {
                          // On failure ORVANE_TRY returns at once, so the versions below are set
                          // only by a check that passed.
                          auto info = ORVANE_TRY(check_compatibility(limited, session, version));
                          session.server_version = std::move(info.server_version);
                          session.minimum_fendix_version = std::move(info.minimum_version);
                          return ok();
                        });
}

}  // namespace orvane::fendix
