// orvane-archivectl: the archive store from the command line, for
// administrators and support.
//
//   orvane-archivectl inspect FILE.zip
//   orvane-archivectl import --root DIR [--policy FILE] FILE.zip
//   orvane-archivectl list --root DIR
//   orvane-archivectl show --root DIR ID
//   orvane-archivectl verify --root DIR
//
// A refusal or failure goes to the standard error stream with exit status 1.
// verify prints one line per revision whose package, record or manifest no
// longer agree and exits with status 1 when there is any.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/archive/package.h"
#include "storage/archive/store.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"

namespace {

using namespace orvane;
using namespace orvane::archive;

// Runs one operation on an archive package or store and reports it through text and an exit
// status. main handles inspect itself, since that needs a file and no store; for the other
// commands parse sorts the words into Args, and run picks the operation by command name and number
// of words. Results are built as one string before print writes them, so a failure on the way
// leaves standard output empty. Status 2 means a command line that was not understood.
int usage() {
  std::fputs(
      "использование:\n"
      "  orvane-archivectl inspect ФАЙЛ.zip\n"
      "  orvane-archivectl import --root КАТАЛОГ [--policy ФАЙЛ] ФАЙЛ.zip\n"
      "  orvane-archivectl list --root КАТАЛОГ\n"
      "  orvane-archivectl show --root КАТАЛОГ ИДЕНТИФИКАТОР\n"
      "  orvane-archivectl verify --root КАТАЛОГ\n",
      stderr);
  return 2;
}

// The message is passed as an argument and not as the format, so a percent sign in it, say from a
// file name, is printed as it is.
int failed(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

// The flush sends buffered text out before the exit, so a write that fails at that point, for
// example on a full disk, gives status 1.
int print(const std::string& out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int inspect(const char* path) {
  const auto result = inspectPackage(path);
  if (!result) return failed(result.error());
  const Manifest& m = result->manifest;
  std::string out;
  out += "number: " + m.number + "\n";
  out += "title: " + m.title + "\n";
  out += "version: " + std::to_string(m.version) + "\n";
  if (m.source_id) out += "sourceId: " + std::to_string(*m.source_id) + "\n";
  // Tests whether the manifest has the field, not its value: an explicit false is printed as
  // false, while a missing field gives no line.
  if (m.act_present) out += std::string("actPresent: ") + (*m.act_present ? "true" : "false") + "\n";
  out += "files: " + std::to_string(m.files.size()) + "\n";
  for (const auto& d : m.files) {
    out += "  " + d.sha256 + "  " + d.path;
    // What a file signs is shown only beside its kind: with kind "sig" and signs "a.pdf" the line
    // ends in [sig -> a.pdf], and with an empty kind there are no brackets.
    if (!d.kind.empty()) out += "  [" + d.kind + (d.signs.empty() ? "" : " -> " + d.signs) + "]";
    out += "\n";
  }
  for (const auto& f : m.protocol_fields) out += "field " + f.key + ": " + f.value + "\n";
  out += "digest: " + result->digest + "\n";
  return print(out);
}

// One line per entry: identifier, acceptance time, number, version, files and
// the retention date when there is one.
std::string line(const Entry& e) {
  std::string out = e.id + "  " + format_utc_time(e.imported_at) + "  " + e.number + "  версия " +
                    std::to_string(e.version) + "  файлов: " + std::to_string(e.file_count);
  if (e.retention) out += "  хранить до " + e.retention->until;
  return out + "\n";
}

struct Args {
  std::string command;
  std::optional<std::string> root;
  std::optional<std::string> policy;
  std::vector<std::string> rest;
};

// Gives nullopt when there is no command or an option is not understood; whether the words suit
// the command is left to run.
std::optional<Args> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option in last place has no value, fails this test and is refused by the next branch. The
    // word after an option is taken as its value whatever it looks like, and a repeated option
    // keeps the last value.
    if ((arg == "--root" || arg == "--policy") && i + 1 < argc) {
      (arg == "--root" ? a.root : a.policy) = argv[++i];
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      a.rest.emplace_back(arg);
    }
  }
  return a;
}

int run(const Args& a) {
  const Context ctx = Context::background();
  const Store store{.root = a.root.value_or(""), .export_boundary = ""};
  // The word count is part of the match, so an import with two files falls through to the usage
  // text.
  if (a.command == "import" && a.rest.size() == 1) {
    // Starts as a failure because a Result must hold something; both branches below replace it.
    Result<Entry> e = fail(std::string());
    if (a.policy) {
      // The policy, at most 1 MiB, is read and checked in full before the import starts, so a bad
      // policy file leaves the store as it was.
      auto text = files::read_file(*a.policy, 1 << 20);
      if (!text) return failed(text.error());
      auto value = json::parse(*text);
      if (!value) return failed(value.error());
      Policy policy;
      if (auto r = readPolicyJSON(*value, policy); !r) return failed(r.error());
      e = ImportWithPolicy(ctx, store, a.rest[0], policy);
    } else {
      e = Import(ctx, store, a.rest[0]);
    }
    if (!e) return failed(e.error());
    return print(line(*e));
  }
  if (a.command == "list" && a.rest.empty()) {
    const auto entries = List(ctx, store);
    if (!entries) return failed(entries.error());
    std::string out;
    for (const Entry& e : *entries) out += line(e);
    return print(out);
  }
  if (a.command == "show" && a.rest.size() == 1) {
    const auto e = Get(ctx, store, a.rest[0]);
    if (!e) return failed(e.error());
    return print(json::write(to_json(*e), {.escape_html = false, .escape_line_separators = true, .indent = "  ",
                                           .final_newline = true}));
  }
  if (a.command == "verify" && a.rest.empty()) {
    const auto report = verifyStore(ctx, store);
    // A check that could not run ends here; disagreements it did find are part of the report and
    // are printed below.
    if (!report) return failed(report.error());
    std::string out;
    for (const FixityProblem& p : report->problems) out += p.id + ": " + p.error.message() + "\n";
    out += "проверено комплектов: " + std::to_string(report->checked) +
           ", с расхождениями: " + std::to_string(report->problems.size()) + "\n";
    const int printed = print(out);
    // The report is printed first, then problems force status 1; without them the status is that
    // of the printing.
    return report->problems.empty() ? printed : 1;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before parse, so the word after inspect is used as a path even if it starts with two
  // dashes.
  if (argc == 3 && std::string_view(argv[1]) == "inspect") return inspect(argv[2]);
  const auto args = parse(argc, argv);
  if (!args || args->command == "inspect") return usage();
  return run(*args);
}
