// The directory listings and the directory operations entry.
#include <cctype>
#include <regex>

#include "base/format.h"
#include "fendix/directories/directories.h"
#include "fendix/directories/internal/directory_rows.h"
#include "fendix/directories/internal/directory_values.h"
#include "fendix/session/session.h"
#include "fendix/session/transport.h"

namespace orvane::fendix {
namespace {

// Answers the page's directory listings and routes directory commands to their handlers. A listing
// checks the session's lab id, asks FGIS for the rows, feeds the reply chunk by chunk to a row
// reader and emits one reply whose shape depends on the command. A lab id of the wrong form sends
// no request and ends in the same failure reply as a failed request.
constexpr std::string_view kNoLab = "Не выбрана лаборатория ФГИС";

// Takes 1 to 19 digits without a leading zero, so "0", "007" and an empty id are refused. The id
// stays text and is not converted to a number here.
bool register_id(const std::string& id) {
  static const std::regex kForm("^[1-9][0-9]{0,18}$");
  return std::regex_match(id, kForm);
}

// A query value with everything but unreserved characters as %XX.
std::string query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: `isalnum` is undefined for negative values, and the shift below
  // must give an index from 0 to 15. A space (0x20) becomes %20.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The rows of one directory request, decoded as the reply arrives.
Result<json::Value> directory_rows(Session& session, const Context& ctx, std::string path,
                                   bool strict) {
  DirectoryRowReader reader(strict);
  // The request points to this writer and the writer refers to the reader, so both must live until
  // `send_request` returns.
  const net::Writer writer = [&reader](std::string_view chunk) { return reader.write(chunk); };
  TransportRequest request{.method = "GET",
                           .remote = Remote::fgis,
                           .path = std::move(path),
                           .writer = &writer,
                           .limit = kTransferLimit};
  ORVANE_TRY(send_request(session, ctx, std::move(request)));
  // A reply that ends in the middle of a row passes `write`; it is `finish` that turns it into an
  // error.
  return reader.finish();
}

}  // namespace

Result<void> load_directory(Session& session, const Context& ctx, Command command,
                            const json::Value& cmd, const Emit& emit) {
  const std::string request_id = directory_request_id(cmd.get("requestId"));
  const std::string& lab = session.showcase_id;
  const bool import = command == Command::import_equipments;

  json::Value reply = json::Object{};
  std::string path;
  bool lab_valid = false;
  if (command == Command::get_staff) {
    reply.set("cmd", "StaffListFSA");
    reply.set("requestId", request_id.empty() ? json::Value() : json::Value(request_id));
    lab_valid = register_id(lab);
    path = "development/api/employees/protocol/get?id=" + query_escape(lab);
  } else {
    reply.set("cmd", import ? "SIImportFSA" : "SIListFSA");
    if (import) {
      reply.set("requestId", request_id);
      // The import sends the lab as a 32-bit owner id, so the bound is tighter here: 3000000000
      // passes `register_id` but is refused for an import.
      lab_valid = directory_positive_id(json::Value(lab)).has_value();
    } else {
      reply.set("requestId", request_id.empty() ? json::Value() : json::Value(request_id));
      lab_valid = register_id(lab);
    }
    // The id needs no escaping: the path is used only when `lab_valid` holds, and then the id is
    // all digits.
    path = "development/api/equipments/protocol/" + lab;
  }

  Result<json::Value> rows =
      lab_valid ? directory_rows(session, ctx, path, import) : fail(std::string(kNoLab));
  reply.set("ok", rows.has_value());
  if (rows) {
    reply.set("list", std::move(*rows));
  } else if (import) {
    reply.set("title", rows.error().message());
    reply.set("list", json::Array{});
  } else {
    reply.set("error", true);
    reply.set("mess", rows.error().message());
  }
  emit(std::move(reply));
  return ok();
}

Result<void> directories(Session& session, const Context& ctx, Command command,
                         const json::Value& cmd, const Emit& emit, const RecordImport& record) {
  switch (command) {
    case Command::get_staff:
    case Command::get_equipments:
    case Command::import_equipments:
      return load_directory(session, ctx, command, cmd, emit);
    case Command::import_si:
      return import_equipment(session, ctx, cmd, emit, record);
    case Command::update_address:
      return update_addresses(session, ctx, cmd, emit);
    default:
      return fail("Неизвестная команда справочников");
  }
}

DirectoryOperations built_in_directory_operations() { return directories; }

}  // namespace orvane::fendix
