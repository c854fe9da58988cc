// FGIS's side of protocol drafts: the draft list, file storage, creating a
// draft and its card.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include "base/crypto.h"
#include "fakes/labsim.h"
#include "fakes/labsim_json.h"

namespace orvane::fakes {
namespace {

using sim::error_body;
using sim::id_of;
using sim::object_of;

// Answers the FGIS requests that list, upload, create, show, publish and delete protocol drafts.
// Each handler runs behind a wrapper that logs the request and turns away a caller without an FGIS
// account. An uploaded form goes through stream_form_file, which keeps a digest instead of the
// bytes; the id handed back may then be named as the scan of a new draft, so the upload has to
// come first. Drafts and uploads are shared state under mu_, and a non-empty "sendDate" on a card
// marks it as published, which decides listing, sending and deleting.
constexpr std::string_view kDraftsPath = "/api/v1/rpi/common/showcases/get";
constexpr std::string_view kFilesPath = "/api/v1/storage/common/files";
constexpr std::string_view kProtocolsPath = "/api/v1/rpi/common/protocols";
// When the simulator's FGIS publishes a record: any fixed moment serves.
constexpr std::string_view kPublishedAt = "2024-04-01T10:00:00";

// The value of `name`=... in a header value such as Content-Type or
// Content-Disposition, quotes removed.
std::string header_param(std::string_view value, std::string_view name) {
  for (size_t pos = 0; pos < value.size();) {
    const size_t semi = value.find(';', pos);
    std::string_view part =
        value.substr(pos, semi == std::string_view::npos ? value.npos : semi - pos);
    pos = semi == std::string_view::npos ? value.size() : semi + 1;
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The name has to fill the whole part up to '=', so asking for "name" skips `filename="a.pdf"`
    // and finds `name="file"`. The size test comes first because part[name.size()] is read
    // afterwards.
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      part.remove_prefix(name.size() + 1);
      // Two characters are required, since a lone quote is both front and back and size() - 2
      // would wrap around.
      if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
        part = part.substr(1, part.size() - 2);
      }
      return std::string(part);
    }
  }
  return {};
}

// The file of a form, as far as the simulator keeps it.
struct FormFile {
  std::string name, content_type, sha256;
  uint64_t size = 0;
};

// Reads a multipart/form-data body as it arrives and keeps of the part named
// `field` only its name, type, size and digest; other parts are skipped.
// Nothing when the body ends before that part's closing delimiter.
std::optional<FormFile> stream_form_file(HttpExchange& ex, std::string_view boundary,
                                         std::string_view field) {
  // With a line break in front, the first delimiter looks like every other.
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::string buf = "\r\n";
  // seek skips bytes up to the next delimiter, after_delimiter looks at the two bytes behind it,
  // head waits for the complete part headers, and data is the content of the wanted part.
  enum { seek, after_delimiter, head, data } state = seek;
  // current is the file being read; it becomes found only once the delimiter behind its content
  // has been seen.
  std::optional<FormFile> current, found;
  crypto::Sha256 digest;
  std::string chunk(64 << 10, '\0');
  // Drops n bytes from the front of the buffer, and in the data state counts and hashes them
  // first.
  auto take = [&](size_t n) {
    if (state == data) {
      digest.update(std::string_view(buf).substr(0, n));
      current->size += n;
    }
    buf.erase(0, n);
  };
  for (bool more = true; more;) {
    const size_t got = ex.read(chunk);
    more = got > 0;
    buf.append(chunk.data(), got);
    // One piece may hold several short parts, so the steps repeat until one of them needs more
    // input.
    for (bool progress = true; progress;) {
      progress = false;
      if (state == seek || state == data) {
        const size_t at = buf.find(delimiter);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter cut by the piece's end.
          if (buf.size() >= delimiter.size()) take(buf.size() - delimiter.size() + 1);
          continue;
        }
        take(at);
        if (state == data) {
          current->sha256 = digest.finish_hex();
          found = std::move(current);
        }
        // Erased directly and not through take(), because the state may still be data and the
        // delimiter must not enter the file's size or digest.
        buf.erase(0, delimiter.size());
        state = after_delimiter;
        progress = true;
      } else if (state == after_delimiter && buf.size() >= 2) {
        // The closing delimiter, or a malformed body: the rest is not read as parts.
        if (!buf.starts_with("\r\n")) {
          ex.discard();
          // Two dashes end the form. Other bytes here make the whole form invalid, even when the
          // file was already found.
          return buf.starts_with("--") ? found : std::nullopt;
        }
        buf.erase(0, 2);
        state = head;
        progress = true;
      } else if (state == head) {
        const size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Headers that do not end within 16 KiB are given up, so the buffer cannot grow with the
          // body.
          if (buf.size() > (16 << 10)) {
            ex.discard();
            return std::nullopt;
          }
          continue;
        }
        FormFile part;
        std::string disposition;
        const std::string_view lines = std::string_view(buf).substr(0, end);
        for (size_t line = 0; line < lines.size();) {
          // The last header line has no line break inside `lines`; min turns the npos of find into
          // the end of the text.
          const size_t stop = std::min(lines.find("\r\n", line), lines.size());
          const std::string_view h = lines.substr(line, stop - line);
          line = stop + 2;
          const size_t colon = h.find(':');
          if (colon == std::string_view::npos) continue;
          std::string key(h.substr(0, colon));
          // Header names are case-insensitive, so they are compared in lower case.
          std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
          std::string_view value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          if (key == "content-disposition") disposition = value;
          if (key == "content-type") part.content_type = value;
        }
        buf.erase(0, end + 4);
        state = seek;
        // Only the first part with this field name is kept; a later one is skipped, which also
        // lets one digest object serve the whole call.
        if (!found && header_param(disposition, "name") == field) {
          part.name = header_param(disposition, "filename");
          current = std::move(part);
          state = data;
        }
        progress = true;
      }
    }
  }
  // The input ended without the closing dashes; a file whose own delimiter was seen still counts.
  return found;
}

}  // namespace

void LabSim::install_draft_routes() {
  // Every route of this file reads its own body; a caller FGIS does not know
  // gets 401, as the rest of FGIS answers.
  auto route = [this](std::string method, std::string path, auto fn) {
    fgis_->route(std::move(method), std::move(path), [this, fn](HttpExchange& ex) {
      log_line("fgis", ex);
      if (!fgis_account(ex)) {
        ex.discard();
        return ex.respond_json(401, error_body("unauthorized"));
      }
      fn(ex);
    });
  };

  route("POST", std::string(kDraftsPath), [this](HttpExchange& ex) {
    auto query = json::parse(ex.body(1 << 20));
    if (!query || !query->is_object()) return ex.respond_json(400, error_body("bad query"));
    const std::string number = json::text_of(*query, "protocolNumber");
    const int64_t limit = query->get("limit").to_int64().value_or(10);
    const int64_t offset = query->get("offset").to_int64().value_or(0);
    if (limit <= 0 || offset < 0) return ex.respond_json(400, error_body("bad limit or offset"));
    json::Value items = json::Array{};
    int64_t matched = 0;
    for (const SimDraft& d : drafts()) {
      const json::Value& requisites = d.card.get("requisites");
      // The query asks for drafts only; a published record is no longer one.
      if (!json::text_of(d.card, "sendDate").empty()) continue;
      if (!number.empty() && json::text_of(requisites, "protocolNumber") != number) continue;
      // With offset 10 and limit 5 the first test skips matches 1 to 10 and the second those from
      // 16 on, so 11 to 15 are listed. Skipped matches still count towards "total".
      if (matched++ < offset || matched > offset + limit) continue;
      items.push(object_of({{"id", d.id},
                            {"protocolNumber", requisites.get("protocolNumber")},
                            {"protocolDate", requisites.get("protocolDate")},
                            {"customerName", requisites.get("customerName")}}));
    }
    ex.respond_json(200, object_of({{"items", items}, {"total", matched}}));
  });

  route("POST", std::string(kFilesPath), [this](HttpExchange& ex) {
    const std::string boundary = header_param(ex.header("Content-Type"), "boundary");
    auto file = boundary.empty() ? std::nullopt : stream_form_file(ex, boundary, "file");
    if (!file) {
      ex.discard();
      return ex.respond_json(400, error_body("no file field"));
    }
    SimUpload upload{.id = "",
                     .name = file->name,
                     .content_type = file->content_type,
                     .size = file->size,
                     .sha256 = file->sha256};
    {
      // The number is taken and the upload stored under one lock, so parallel uploads get
      // different ids.
      std::lock_guard lock(mu_);
      char id[40];
      // Counter value 7 ends the id in 000000000007. Up to 12 digits the text has 36 characters,
      // which fit in the buffer with the closing zero.
      std::snprintf(id, sizeof id, "5e1f0000-0000-4000-8000-%012llu",
                    static_cast<unsigned long long>(next_upload_++));
      upload.id = id;
      uploads_.push_back(upload);
    }
    ex.respond_json(200, object_of({{"id", upload.id}}));
  });

  route("POST", std::string(kProtocolsPath), [this](HttpExchange& ex) {
    std::string body = ex.body(16 << 20);
    auto package = json::parse(body);
    if (!package || !package->is_object() || !package->get("requisites").is_object()) {
      return ex.respond_json(400, error_body("Некорректный запрос"));
    }
    // FGIS takes a draft whose scan it does not hold as a mistake of the caller.
    const std::string scan = json::text_of(package->get("requisites").get("protocolScan"), "id");
    // A draft may come without a scan; only a scan id that is given has to match an earlier
    // upload.
    if (!scan.empty()) {
      const auto stored = uploads();
      if (std::ranges::find(stored, scan, &SimUpload::id) == stored.end()) {
        return ex.respond_json(422, error_body("Файл скана протокола не найден"));
      }
    }
    const int64_t id = add_draft({.id = 0, .body = std::move(body), .card = json::Value()});
    ex.respond_json(200, object_of({{"id", id}}));
  });

  route("GET", std::string(kProtocolsPath) + "/*", [this](HttpExchange& ex) {
    ex.discard();
    const int64_t id = id_of(ex.path().substr(kProtocolsPath.size() + 1));
    for (const SimDraft& d : drafts()) {
      // id_of gives 0 for a path that is not a canonical number, and the id > 0 test keeps that
      // from matching a draft.
      if (d.id == id && id > 0) return ex.respond_json(200, d.card);
    }
    ex.respond_json(404, error_body("Черновик не найден"));
  });

  route("POST", std::string(kProtocolsPath) + "/*", [this](HttpExchange& ex) {
    ex.discard();
    std::string_view rest = std::string_view(ex.path()).substr(kProtocolsPath.size() + 1);
    if (!rest.ends_with("/send")) return ex.respond_json(404, error_body("not found"));
    // The 5 is the length of "/send", so "12/send" leaves "12".
    const int64_t id = id_of(json::Value(rest.substr(0, rest.size() - 5)));
    // d points into drafts_ and is valid only under the lock, which is released before each answer
    // is written.
    std::unique_lock lock(mu_);
    auto d = std::ranges::find(drafts_, id, &SimDraft::id);
    if (id == 0 || d == drafts_.end()) {
      lock.unlock();
      return ex.respond_json(404, error_body("Черновик не найден"));
    }
    if (!json::text_of(d->card, "sendDate").empty()) {
      lock.unlock();
      return ex.respond_json(422, error_body("Запись уже опубликована"));
    }
    d->card.set("sendDate", kPublishedAt);
    // Copied while locked, because another request may delete the draft once the lock is gone.
    const json::Value card = d->card;
    lock.unlock();
    ex.respond_json(200, card);
  });

  route("DELETE", std::string(kProtocolsPath) + "/*", [this](HttpExchange& ex) {
    ex.discard();
    const int64_t id = id_of(json::Value(ex.path().substr(kProtocolsPath.size() + 1)));
    std::unique_lock lock(mu_);
    auto d = std::ranges::find(drafts_, id, &SimDraft::id);
    if (id == 0 || d == drafts_.end()) {
      lock.unlock();
      return ex.respond_json(404, error_body("Черновик не найден"));
    }
    // A published record stays in place and the caller gets 422, while an unknown id gets 404.
    if (!json::text_of(d->card, "sendDate").empty()) {
      lock.unlock();
      return ex.respond_json(422, error_body("Опубликованную запись удалить нельзя"));
    }
    drafts_.erase(d);
    lock.unlock();
    ex.respond(200, "", {});
  });
}

}  // namespace orvane::fakes
