// The archive store against a real folder: import under a policy, records
// and their checks, listing, destroyed revisions, the journal and export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/archive/store.h"
#include "base/crypto.h"
#include "store_test_support.h"
#include "zip/reader.h"

namespace orvane::archive::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The members used below without a declaration (ctx_, clock_, dir_, store(), root()) come from the
// fixture. Several tests wipe root() between table cases, so they also rely on the next Import to
// build the folder tree again.
class StoreTest : public StoreFixture {};

// Entry names in the order the zip reader gives them, so callers can pin order as well as content.
std::vector<std::string> zip_names(const fs::path& p) {
  auto r = zip::Reader::open(p, 100);
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  // EXPECT_TRUE records a failure but does not leave the function, so the result is tested again
  // before use. A zip that cannot be opened gives an empty list.
  if (r)
    for (const auto& e : r->entries()) out.push_back(e.name);
  return out;
}

// Reads the stored record through readRecord instead of Get, to reach the hashes kept in
// entry.json. If the packages folder cannot be had, the result is an empty Record and no failure
// is recorded here.
Record record_on_disk(const fs::path& root, const std::string& id) {
  const std::shared_ptr<files::Dir> packages = folder_at(root / "packages");
  if (!packages) return Record{};
  auto r = readRecord(*packages, id);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Record{};
}

TEST_F(StoreTest, TheSamePackageTwiceIsOneEntryInOwnerOnlyFiles) {
  testing::PackagePlan plan = testing::sample_package();
  // Set to false explicitly, because an absent flag and a false one are different things: the
  // check below wants an optional that holds false, not an empty one.
  plan.manifest.set("actPresent", false);
  const fs::path incoming = write_package(plan);
  const auto first = Import(ctx_, store(), incoming);
  ASSERT_TRUE(first) << first.error().message();
  // Moving the clock makes a rewritten record visible. A second acceptance would carry 10:00:00Z,
  // while the text check below still expects importedAt to be 09:00:00Z.
  clock_->advance(std::chrono::hours(1));
  const auto second = Import(ctx_, store(), incoming);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);  // the first acceptance, not a new one

  // Neither file content nor time goes into the id, so the same revision leads to the same folder
  // name at every import.
  EXPECT_EQ(first->id, archiveID("П-2026/17", 1, 0));
  EXPECT_EQ(first->file_count, 3);
  EXPECT_EQ(first->act_present, std::optional<bool>(false));
  // Plain Import applies no policy, and here that leaves the entry without a retention term.
  EXPECT_FALSE(first->retention);
  const auto listed = List(ctx_, store());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, ElementsAre(*first));

  const fs::path folder = root() / "packages" / first->id;
  // ElementsAre matches the whole list, so a second folder for the repeated import would fail
  // here.
  EXPECT_THAT(names_in(root() / "packages"), ElementsAre(first->id));
  EXPECT_THAT(names_in(folder), ElementsAre("entry.json", "package.zip"));
  EXPECT_EQ(testing::contents(folder / "package.zip"), testing::contents(incoming));
  // Folders must be 0700 and files 0600. The revision's lock file is still there after the import
  // has finished, so its mode is checked with the rest.
  for (const fs::path& d : {root(), root() / "packages", folder, root() / "locks"}) EXPECT_EQ(mode_of(d), 0700u) << d;
  for (const fs::path& f : {folder / "entry.json", folder / "package.zip", root() / "locks" / (first->id + ".lock")})
    EXPECT_EQ(mode_of(f), 0600u) << f;

  // The record is compared as text, not parsed, so key order, the lack of spaces and the closing
  // newline are all part of what is pinned here.
  const std::string text = testing::contents(folder / "entry.json");
  EXPECT_THAT(text, StartsWith("{\"id\":\"" + first->id + "\",\"number\":\"П-2026/17\",\"title\":"));
  EXPECT_THAT(text, HasSubstr("\"importedAt\":\"2026-12-15T09:00:00Z\",\"fileCount\":3,\"protocolFields\":"));
  EXPECT_THAT(text, HasSubstr(",\"importEvent\":{\"kind\":\"import\",\"detail\":\"П-2026/17, версия 1\","
                              "\"at\":\"2026-12-15T09:00:00Z\"}}\n"));
  // When the package is stored as received there is no second manifest, and the key is left out of
  // the record altogether instead of being written empty.
  EXPECT_THAT(text, Not(HasSubstr("sourceManifestHash")));
  const Record rec = record_on_disk(root(), first->id);
  // The package hash covers the whole zip file, the manifest hash only what inspectPackage
  // digests. Both can be worked out from the incoming file because plain Import stored it
  // unchanged.
  EXPECT_EQ(rec.package_hash, crypto::sha256_hex(testing::contents(incoming)));
  EXPECT_EQ(rec.manifest_hash, inspectPackage(incoming)->digest);
}

TEST_F(StoreTest, OtherContentUnderAnAcceptedRevisionIsRefused) {
  // The first function shapes the package that gets accepted, the second the rival that must be
  // refused. Each starts from its own fresh sample.
  struct Case {
    const char* name;
    std::function<void(testing::PackagePlan&)> first, second;
  };
  const Case cases[] = {
      {"same number and version", [](testing::PackagePlan&) {},
       [](testing::PackagePlan& p) { p.manifest.set("title", "Протокол испытаний № 17, исправленный"); }},
      {"same source identifier and version", [](testing::PackagePlan& p) { p.manifest.set("sourceId", 77); },
       [](testing::PackagePlan& p) {
         // Both packages need the same sourceId. A different one would make this a separate
         // revision that is accepted beside the first, as the listing test below shows with
         // sourceId 5.
         p.manifest.set("sourceId", 77);
         testing::add_document(p, "extra.txt", "one more file");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty archive, so the list of packages can be expected to hold
    // exactly one id.
    fs::remove_all(root());
    testing::PackagePlan a = testing::sample_package(), b = testing::sample_package();
    c.first(a);
    c.second(b);
    const auto accepted = Import(ctx_, store(), write_package(a));
    ASSERT_TRUE(accepted) << accepted.error().message();
    const auto refused = Import(ctx_, store(), write_package(b));
    ASSERT_FALSE(refused);
    // The refusal names the number and version even in the case where the two packages also share
    // a source identifier.
    EXPECT_EQ(refused.error().message(), "комплект П-2026/17, версия 1 уже принят с другим содержимым");
    // A refusal must leave the accepted revision as it was: no second folder, and Get still
    // returns an entry equal to the first.
    EXPECT_THAT(names_in(root() / "packages"), ElementsAre(accepted->id));
    EXPECT_EQ(*Get(ctx_, store(), accepted->id), *accepted);
  }
}

TEST_F(StoreTest, APolicyKeepsOnlyItsDocumentsAndBothManifestHashes) {
  const fs::path incoming = write_package(package_with_act());
  // Dropping files means writing a new manifest with a digest of its own, so the digest of the
  // received manifest is taken from the incoming file for comparison with the record.
  const std::string received_digest = inspectPackage(incoming)->digest;
  Policy policy;
  policy.archive_act_scans = false;
  const auto e = ImportWithPolicy(ctx_, store(), incoming, policy);
  ASSERT_TRUE(e) << e.error().message();

  const fs::path stored = root() / "packages" / e->id / "package.zip";
  EXPECT_THAT(zip_names(stored), ElementsAre("protocol.pdf", "scans/page1.jpg", "signatures/protocol.pdf.sig",
                                             "manifest.json"));
  const auto inspected = inspectPackage(stored);
  ASSERT_TRUE(inspected) << inspected.error().message();
  // The zip holds four entries but the manifest lists three files: manifest.json does not count
  // itself, and file_count follows the manifest.
  ASSERT_EQ(inspected->manifest.files.size(), 3u);
  EXPECT_EQ(inspected->manifest.files, e->documents);
  EXPECT_EQ(e->file_count, 3);

  const Record rec = record_on_disk(root(), e->id);
  EXPECT_EQ(rec.manifest_hash, inspected->digest);
  EXPECT_EQ(rec.source_manifest_hash, received_digest);
  // With a source hash in the record, received_manifest_hash() must give that one and not the hash
  // of the rewritten manifest.
  EXPECT_EQ(rec.received_manifest_hash(), received_digest);
  // The hash is that of the stored zip, not of the incoming one. After a policy has removed files
  // the two differ, and later readings check the file that is on disk.
  EXPECT_EQ(rec.package_hash, crypto::sha256_hex(testing::contents(stored)));
  // Kept entries are the received bytes: same compressed data and checksum.
  const auto before = zip::Reader::open(incoming, 100), after = zip::Reader::open(stored, 100);
  for (const auto& kept : after->entries()) {
    for (const auto& orig : before->entries()) {
      // The manifest is left out of the comparison because the policy rewrote it; its bytes are
      // expected to differ from the received ones.
      if (orig.name != kept.name || kept.name == "manifest.json") continue;
      EXPECT_EQ(kept.crc32, orig.crc32) << kept.name;
      EXPECT_EQ(kept.compressed_size, orig.compressed_size) << kept.name;
      EXPECT_EQ(kept.method, orig.method) << kept.name;
    }
  }
  ASSERT_TRUE(e->retention);  // three years from the approval date of the sample
  // The import happens on 2026-12-15, so a term counted from the import would end on 2029-12-15.
  // The first of December shows that the approval date is the starting point.
  EXPECT_EQ(e->retention->until, "2029-12-01");
  EXPECT_EQ(e->retention->basis, "Правило архивации от даты утверждения");

  // The same package again under the same policy is the same entry.
  const auto again = ImportWithPolicy(ctx_, store(), incoming, policy);
  // The stored zip no longer equals the incoming one, so comparing file bytes cannot show that the
  // two are the same package. The repeat must still be recognised and return the first entry.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *e);
}

TEST_F(StoreTest, PolicyOutcomes) {
  struct Case {
    const char* name;
    // Edits a default Policy just before the import. The first case leaves it untouched, so it
    // also pins that the defaults keep every document.
    std::function<void(Policy&)> bend;
    const char* error;  // null: accepted byte for byte
  };
  const Case cases[] = {
      {"all four flags", [](Policy&) {}, nullptr},
      {"nothing kept",
       [](Policy& p) {
         // The remaining flags stay at their defaults, yet neither the protocol nor the scanned
         // act is left to keep, and an archive entry without documents is refused.
         p.archive_protocol = false;
         p.archive_act = false;
       },
       "применение правил архивации: в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации"},
      {"invalid", [](Policy& p) { p.retention_unit = "weeks"; }, "укажите единицу срока хранения: дни, месяцы или годы"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    // Starts from an empty plan instead of sample_package(), so the manifest gets only the fields
    // set here and the documents added below.
    testing::PackagePlan p;
    p.manifest.set("number", "N-1");
    p.manifest.set("title", "t");
    // Version 2 is accepted although the archive has no version 1; revisions need not arrive in
    // sequence.
    p.manifest.set("version", 2);
    testing::add_document(p, "protocol.pdf", "p");
    testing::add_document(p, "akt.pdf", "a", "scan");
    const fs::path incoming = write_package(p);
    Policy policy;
    c.bend(policy);
    const auto e = ImportWithPolicy(ctx_, store(), incoming, policy);
    if (c.error != nullptr) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message(), c.error);
      EXPECT_THAT(names_in(root() / "packages"), ElementsAre());
      continue;
    }
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(testing::contents(root() / "packages" / e->id / "package.zip"), testing::contents(incoming));
    // The policy dropped nothing, so the manifest stayed as received and its hash alone is enough.
    // An empty source hash marks that case.
    EXPECT_EQ(record_on_disk(root(), e->id).source_manifest_hash, "");
    EXPECT_FALSE(e->retention);  // no approval date in this manifest
  }
}

TEST_F(StoreTest, WhatIsNoPackageLeavesNothingBehind) {
  // Opening a pipe for reading normally blocks until a writer appears. An import that did so
  // before checking the file type would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.zip").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.zip");
  // The error is matched as a prefix, since the texts that end in a colon or after "открытие" go
  // on with details of the particular failure.
  struct Case {
    fs::path source;
    std::string error;
  };
  const Case cases[] = {
      {dir_ / "pipe.zip", "копирование комплекта: комплект должен быть обычным файлом"},
      {dir_ / "folder.zip", "копирование комплекта: комплект должен быть обычным файлом"},
      {dir_ / "missing.zip", "копирование комплекта: открытие "},
      {write_bytes("PK not really"), "открытие ZIP: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto r = Import(ctx_, store(), c.source);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_THAT(names_in(root() / "packages"), ElementsAre());
  }
  // A root of only whitespace counts as not set. The source is the broken zip from the table, yet
  // the error is about the root, so the root is checked before the source is judged.
  EXPECT_EQ(Import(ctx_, Store{.root = "\t ", .export_boundary = ""}, cases[3].source)
                .error()
                .message(),
            "не указан каталог локального архива");
}

TEST_F(StoreTest, ADamagedRecordFailsEveryReadingOfIt) {
  const auto e = Import(ctx_, store(), write_package(testing::sample_package()));
  ASSERT_TRUE(e) << e.error().message();
  const fs::path record = root() / "packages" / e->id / "entry.json";
  const std::string good = testing::contents(record);
  // Two kinds of damage are told apart. A record that is wrong in itself is invalid; one that is
  // well formed but disagrees with the manifest in the stored package is a mismatch.
  const std::string invalid = "некорректная карточка архивного комплекта \"" + e->id + "\"";
  const std::string mismatch = "поля карточки архивного комплекта \"" + e->id + "\" не совпадают с манифестом";
  // Changes the first occurrence only. If the text is not found, the test fails and the good
  // record comes back unchanged, so a change of format cannot turn a case into a silent no-op.
  const auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Version 2 is invalid and not a mismatch because the id and the event detail still speak for
  // version 1. The extra 0 makes the package hash 65 digits long, the quoted 3 has the wrong type,
  // and half a record does not parse at all.
  const Case cases[] = {
      {replace("№ 17", "№ 18"), mismatch},
      {replace("\"fileCount\":3", "\"fileCount\":2"), mismatch},
      {replace("\"version\":1", "\"version\":2"), invalid},
      {replace("\"detail\":\"П-2026/17, версия 1\"", "\"detail\":\"П-2026/17\""), invalid},
      {replace("\"packageHash\":\"", "\"packageHash\":\"0"), invalid},
      {replace("\"fileCount\":3", "\"fileCount\":\"3\""), invalid},
      {good.substr(0, good.size() / 2), "чтение карточки архивного комплекта: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::put_file(record, c.text);
    // One damaged record fails the whole listing. It is not skipped, so a caller never gets a
    // shorter list that looks complete.
    const auto listed = List(ctx_, store());
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error().message(), StartsWith(c.error));
    const auto got = Get(ctx_, store(), e->id);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
  }
  testing::put_file(record, good);
  // With the good text back, listing works again, so the failed readings left nothing lasting
  // behind.
  EXPECT_TRUE(List(ctx_, store()));
  // "ABC" is refused for its form. Sixty-four letters a are a well-formed id with no entry behind
  // it, which is a different error, not_found.
  EXPECT_EQ(Get(ctx_, store(), "ABC").error().message(), "некорректный идентификатор комплекта");
  EXPECT_TRUE(Get(ctx_, store(), std::string(64, 'a')).error().is(errc::not_found));
}

TEST_F(StoreTest, ADestroyedRevisionIsNeverImportedAgainButStaysInTheJournal) {
  const fs::path incoming = write_package(testing::sample_package());
  const auto e = Import(ctx_, store(), incoming);
  ASSERT_TRUE(e) << e.error().message();
  // The destruction went as far as its record and stopped there: the folder
  // is still in place, yet the revision is no longer live.
  put_destruction(destruction(*e, "destroy_pending"), e->id);
  EXPECT_THAT(*List(ctx_, store()), ElementsAre());
  EXPECT_TRUE(Get(ctx_, store(), e->id).error().is(destroyed));
  // Removing the folder completes the destruction by hand. From here on only the destruction
  // record can tell the store that this revision once existed.
  fs::remove_all(root() / "packages" / e->id);

  const auto again = Import(ctx_, store(), incoming);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(destroyed));
  EXPECT_EQ(again.error().message(), kDestroyedText);
  EXPECT_THAT(names_in(root() / "packages"), ElementsAre());

  const auto known = KnownRevisions(ctx_, store());
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->size(), 1u);
  EXPECT_TRUE((*known)[0].destroyed);
  EXPECT_EQ((*known)[0].number, "П-2026/17");
  const auto events = Events(ctx_, store());
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  // Newest first. The import event is still reported although entry.json, which held it, went away
  // with the folder.
  EXPECT_EQ((*events)[0].kind, EventKind::destroy_pending);
  EXPECT_EQ((*events)[1].kind, EventKind::import);

  // A record edited so that the retention outlives the act spoils every listing.
  json::Value bent = destruction(*e);
  // The same date goes into both places, so the two copies agree with each other and the refusal
  // is due to the date itself.
  bent.find("event")->set("retainUntil", "2026-12-10");
  bent.find("retention")->set("until", "2026-12-10");
  put_destruction(bent, e->id);
  const std::string text = "некорректная запись об уничтожении комплекта \"" + e->id + "\"";
  EXPECT_EQ(List(ctx_, store()).error().message(), text);
  EXPECT_EQ(KnownRevisions(ctx_, store()).error().message(), text);
  EXPECT_EQ(Events(ctx_, store()).error().message(), text);
  // Import refuses too. Treating an unreadable destruction record as absent would let a destroyed
  // revision back in.
  EXPECT_EQ(Import(ctx_, store(), incoming).error().message(), text);
}

TEST_F(StoreTest, ListingsIgnoreWorkInProgressAndMarkMissingPackages) {
  const auto a = Import(ctx_, store(), write_package(testing::sample_package()));
  // One second apart gives the imports different times, 09:00:00 for a and 09:00:01 for b, so the
  // newest-first order below is well defined.
  clock_->advance(std::chrono::seconds(1));
  testing::PackagePlan other = testing::sample_package();
  // Number and version stay the same as in a; the source identifier alone makes this a revision of
  // its own.
  other.manifest.set("sourceId", 5);
  const auto b = Import(ctx_, store(), write_package(other));
  ASSERT_TRUE(a && b);
  // Another process's import and a destruction under way, both half done.
  fs::create_directories(root() / "packages" / ".import-elsewhere");
  testing::put_file(root() / "packages" / ".import-elsewhere" / "package.zip", "partial");
  fs::create_directories(root() / "packages" / (".destroy-" + a->id));
  // Only the zip goes; entry.json stays. The entry can then still be listed, with nothing left to
  // compare its fields against.
  fs::remove(root() / "packages" / a->id / "package.zip");

  const auto listed = List(ctx_, store());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, ElementsAre(*b, *a));  // newest first
  const auto known = KnownRevisions(ctx_, store());
  ASSERT_TRUE(known) << known.error().message();
  ASSERT_EQ(known->size(), 2u);
  // The revision of a has source id 0 and lost its zip, so it must be marked; b has source id 5
  // and must not be.
  for (const Revision& r : *known) EXPECT_EQ(r.package_unavailable, r.source_id == 0) << r.source_id;

  // Importing meanwhile leaves the others' folders alone.
  testing::PackagePlan third = package_with_act();
  third.manifest.set("number", "П-2026/18");
  const auto c = Import(ctx_, store(), write_package(third));
  ASSERT_TRUE(c) << c.error().message();
  // A work folder may belong to a process that is still running, so an import must not clear it
  // away as a leftover.
  EXPECT_TRUE(fs::exists(root() / "packages" / ".import-elsewhere" / "package.zip"));
  EXPECT_TRUE(fs::exists(root() / "packages" / (".destroy-" + a->id)));
}

TEST_F(StoreTest, ExportWritesAVerifiedCopyOutsideTheArchiveAndJournalsIt) {
  const fs::path incoming = write_package(testing::sample_package());
  const auto e = Import(ctx_, store(), incoming);
  ASSERT_TRUE(e) << e.error().message();
  fs::create_directories(dir_ / "out");
  // Puts the export at 09:05, five minutes after the import, so the order of the two events is
  // certain.
  clock_->advance(std::chrono::minutes(5));
  const fs::path target = dir_ / "out" / "copy.zip";
  // The destination is padded with spaces on both sides; they are trimmed before the path is used.
  ASSERT_TRUE(Export(ctx_, store(), e->id, "  " + target.string() + " "));
  EXPECT_EQ(testing::contents(target), testing::contents(incoming));
  EXPECT_THAT(names_in(dir_ / "out"), ElementsAre("copy.zip"));
  const auto events = Events(ctx_, store());
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, EventKind::export_);
  EXPECT_EQ((*events)[0].detail, "П-2026/17, версия 1");
  EXPECT_EQ((*events)[0].at, clock_->wall_now());
  EXPECT_EQ((*events)[1].kind, EventKind::import);

  // A path through this link does not begin with root() as text but leads there all the same, so
  // the location check has to resolve links.
  fs::create_symlink(root(), dir_ / "link-to-archive");
  // The folder exists, so a refusal for a path inside it comes from its location and not from a
  // missing parent.
  fs::create_directories(root() / "inner");
  struct Case {
    std::string destination;
    std::string error;
  };
  const Case cases[] = {
      {target.string(), "создание файла выдачи: "},
      {(root() / "inner" / "x.zip").string(), "файл выдачи должен находиться вне каталога архива"},
      {(dir_ / "link-to-archive" / "x.zip").string(), "файл выдачи должен находиться вне каталога архива"},
      {(dir_ / "link-to-archive" / "inner" / "x.zip").string(), "файл выдачи должен находиться вне каталога архива"},
      {" ", "не указан путь сохранения комплекта"},
  };
  // Content unlike the package makes an overwrite visible. An existing file must survive the first
  // case, where creating the target fails.
  testing::put_file(target, "someone else's file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const auto r = Export(ctx_, store(), e->id, c.destination);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
  }
  EXPECT_EQ(testing::contents(target), "someone else's file");
  EXPECT_THAT(names_in(dir_ / "out"), ElementsAre("copy.zip"));
  EXPECT_THAT(names_in(root() / "inner"), ElementsAre());
  // Still the one import and the one successful export: refused exports leave no event.
  EXPECT_EQ(Events(ctx_, store())->size(), 2u);

  // A package changed on disk is not handed out.
  testing::put_file(root() / "packages" / e->id / "package.zip", testing::contents(incoming) + "x");
  // A new file name, so the refusal cannot come from an existing target. The single byte appended
  // to the stored zip is enough to change its checksum.
  const auto damaged = Export(ctx_, store(), e->id, (dir_ / "out" / "second.zip").string());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "чтение архивного комплекта: контрольная сумма архивного комплекта не совпадает");
  EXPECT_THAT(names_in(dir_ / "out"), ElementsAre("copy.zip"));
}

TEST_F(StoreTest, JournalRecordsMustSuitTheirFileNames) {
  const std::string issue = "0123456789abcdef0123456789abcdef";
  // Builds an event with the full set of issue fields. Its issueId is the one used in the file
  // names, and closeBasis is left out when no text is given.
  const auto event = [&](const std::string& kind, const std::string& close = "") {
    json::Value v;
    v.set("kind", kind);
    v.set("detail", "N, версия 1");
    v.set("at", "2026-12-01T10:00:00Z");
    v.set("issueId", issue);
    v.set("entryId", std::string(64, 'a'));
    v.set("recipient", "Заказчик");
    v.set("basis", "Запрос");
    v.set("actor", "Петров");
    v.set("fileName", "copy.zip");
    if (!close.empty()) v.set("closeBasis", close);
    return json::write(v, json::file_style);
  };
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // The file name decides which kinds fit. An issue file takes issue_prepared; a delivery file
  // takes issue_delivered, or issue_cancelled if it states a closeBasis. A plain export without
  // issue fields suits only an ordinary event file, and its detail must not be empty.
  const Case cases[] = {
      {"event-a.json", "{\"kind\":\"export\",\"detail\":\"N, версия 1\",\"at\":\"2026-12-01T10:00:00Z\"}", true},
      {"event-b.json", "{\"kind\":\"export\",\"detail\":\"\",\"at\":\"2026-12-01T10:00:00Z\"}", false},
      {"event-issue-" + issue + ".json", "{\"kind\":\"export\",\"detail\":\"N\",\"at\":\"2026-12-01T10:00:00Z\"}", false},
      {"event-issue-" + issue + ".json", event("issue_prepared"), true},
      {"event-delivery-" + issue + ".json", event("issue_prepared"), false},
      {"event-delivery-" + issue + ".json", event("issue_delivered"), true},
      {"event-delivery-" + issue + ".json", event("issue_cancelled", "Отказ"), true},
      {"event-delivery-" + issue + ".json", event("issue_cancelled"), false},
      {"event-issue-" + issue + ".json", event("issue_lost"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.text);
    fs::remove_all(root());
    fs::create_directories(root() / "events");
    testing::put_file(root() / "events" / c.name, c.text);
    // Neither this file nor notes.txt is valid JSON, so the valid cases pass only if both are
    // skipped by name before parsing.
    testing::put_file(root() / "events" / ".event-staged", "not yet");
    testing::put_file(root() / "events" / "notes.txt", "ignored");
    const auto events = Events(ctx_, store());
    if (c.valid) {
      ASSERT_TRUE(events) << events.error().message();
      EXPECT_EQ(events->size(), 1u);
    } else {
      // One bad record fails the whole journal, and the error names the file, so the gap is not
      // hidden.
      ASSERT_FALSE(events);
      EXPECT_EQ(events.error().message(), "некорректная запись журнала \"" + c.name + "\"");
    }
  }
}

TEST_F(StoreTest, ARevisionLockExcludesEveryOtherHolder) {
  const auto e = Import(ctx_, store(), write_package(testing::sample_package()));
  ASSERT_TRUE(e) << e.error().message();
  // The lock lasts as long as this object or until release(), so it must stay in scope while the
  // second attempt is made.
  auto held = LockEntry(ctx_, store(), e->id);
  ASSERT_TRUE(held) << held.error().message();
  // The holder is this very thread, so a call that waited would never return. It also shows that
  // the lock excludes holders within one process, which classic POSIX record locks do not.
  const auto busy = lockRevision(ctx_, store(), e->id, false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(errc::busy));
  EXPECT_EQ(busy.error().message(), "файл уже заблокирован");
  held->release();
  // The returned lock is a temporary and is gone at the end of the statement.
  EXPECT_TRUE(lockRevision(ctx_, store(), e->id, false));
  // The id is well formed but has no entry, and LockEntry gives no lock for a revision that is not
  // in the archive.
  EXPECT_FALSE(LockEntry(ctx_, store(), std::string(64, '0')));
  EXPECT_EQ(LockEntry(ctx_, Store{.root = " ", .export_boundary = ""}, e->id).error().message(),
            "не указан каталог локального архива");
}

}  // namespace
}  // namespace orvane::archive::test
