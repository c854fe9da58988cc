// What the installer's three acts rely on, one piece at a time: which staged
// programs pass for an executable of this machine, what is taken out of a
// Debian package and what is refused, and the checks and markers of the
// stage folder.
#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/ids.h"
#include "base/unique_fd.h"
#include "selfupdate/installer.h"
#include "selfupdate/internal/stage.h"
#include "support/temp_dir.h"

namespace orvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads raw bytes, white space included. A file that can't be opened gives an empty string, not an
// error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The stream is closed at the end of the statement, so the
// content can be opened and read right after the call.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// An ELF header of the given class, machine and type, and nothing else.
std::string elf_header(unsigned char cls, uint16_t machine, uint16_t type) {
  // Zeroed first, so the count and offset of the program headers stay 0. The result is 64 bytes in
  // the 64-bit layout even when cls says 32 bits; only the class byte differs then.
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = cls;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = type;
  eh.e_machine = machine;
  // A correct entry size, so that a header without program headers differs from a real one by
  // their absence and not by a bad size field.
  eh.e_phentsize = sizeof(Elf64_Phdr);
  return std::string(reinterpret_cast<const char*>(&eh), sizeof eh);
}

TEST(InstallerExecutableCheck, TakesExecutablesOfThisMachineOnly) {
  const TempDir dir("orvane-elf");
  struct Case {
    std::string name;
    std::string content;  // empty: copy `from`
    fs::path from;
    std::string error;  // empty: accepted
  };
  // Two texts for two stages: this one for a file that starts like ELF but is not an executable
  // for x86-64, the next for a file without the ELF magic.
  const std::string arch = "Для обновления Linux ожидается исполняемый файл x86-64";
  const std::string not_elf = "Пакет обновления не является исполняемым файлом ELF";
  // A position-independent program and a shared library both have type ET_DYN, so the type alone
  // can't decide; a bare ET_DYN header without program headers is refused as well. Four bytes of
  // magic already get the architecture text, while three do not count as ELF. The literals are
  // split after \x7f because the E that follows is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {"a position-independent executable", "", "/bin/true", ""},
      {"a fixed-address executable", elf_header(ELFCLASS64, EM_X86_64, ET_EXEC), {}, ""},
      {"a shared library", "", fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so.1"), arch},
      {"a relocatable object", elf_header(ELFCLASS64, EM_X86_64, ET_REL), {}, arch},
      {"another machine", elf_header(ELFCLASS64, EM_AARCH64, ET_EXEC), {}, arch},
      {"32 bits", elf_header(ELFCLASS32, EM_X86_64, ET_EXEC), {}, arch},
      {"a dynamic header without program headers", elf_header(ELFCLASS64, EM_X86_64, ET_DYN), {},
       arch},
      {"a script", "#!/bin/sh\nexit 0\n", {}, not_elf},
      {"the magic alone", "\x7f" "ELF", {}, arch},
      {"three bytes", "\x7f" "EL", {}, not_elf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "candidate";
    // copy_file refuses an existing target, so the candidate of the previous row has to go first.
    fs::remove(p);
    if (c.content.empty()) {
      fs::copy_file(c.from, p);
    } else {
      write_file(p, c.content);
    }
    // The check takes an open descriptor and not a path, so it judges the file that was opened,
    // whatever the name leads to later.
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto checked = stage::check_executable(fd.get());
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
}

// A Debian package made member by member, so that tests can build the
// packages no packaging tool would make.
class DebBuilder {
 public:
  // With the type left at its default, a non-empty link makes the entry a hard link; with AE_IFLNK
  // the same field is the symbolic link's target.
  struct Entry {
    std::string path;
    std::string content;
    unsigned type = AE_IFREG;
    std::string link{};  // a symbolic link's target or a hard link's other name
  };

  // Writes the entries in the order given and without checking them, so duplicates and links come
  // out as a test asks. The archive is collected in memory.
  static std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // The string is passed as client data and comes back to append() as its data argument. No open
    // or close callback is needed.
    archive_write_open(a, &out, nullptr, append, nullptr);
    for (const Entry& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, 0755);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
      // A hard link has no file type of its own: it is a regular entry that also carries the name
      // of another one.
      if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
      // Only regular entries have a body. Folders and links are given size 0, and the size has to
      // be set before the header is written.
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
      archive_write_header(a, entry);
      if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
      archive_entry_free(entry);
    }
    // Closing pushes out what the tar and gzip writers still hold. Until then the string lacks the
    // end of the archive.
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

  // An "ar" archive of the members, as dpkg lays a package out.
  static std::string ar(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_ar_svr4(a);
    // An "ar" archive ends with its last member, not with a padded block.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, append, nullptr);
    // Members are written in the order of the list, which matters for a Debian package.
    for (const auto& [name, content] : members) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, name.c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The ar header states the length of the member, so it must be known before the body is
      // written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      archive_write_header(a, entry);
      archive_write_data(a, content.data(), content.size());
      archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }

  static std::string deb(const std::vector<Entry>& data) {
    // dpkg expects these members in this order: the format version, the control archive, then the
    // data archive. The first two are the same in every package built here, so a test varies only
    // the data.
    return ar({{"debian-binary", "2.0\n"},
               {"control.tar.gz", tar_gz({{"./control", "Package: orvane-fendix\n"}})},
               {"data.tar.gz", tar_gz(data)}});
  }

 private:
  // The write callback of libarchive, called with one piece of output at a time, so it appends.
  // Returning n reports the whole piece as taken; a smaller number would mean a short write.
  static la_ssize_t append(archive*, void* data, const void* buf, size_t n) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
};

TEST(InstallerPackage, TakesTheProgramOutOfThePackageAndHashesEveryByte) {
  const TempDir dir("orvane-deb");
  // A real program, so the extracted bytes can be compared with a file of realistic content.
  const std::string program = read_all("/bin/true");
  const std::string member(kPackageProgramMember);
  // The neighbour in the same folder shows that the member is picked by its full name. The README
  // comes after the program, so the digest of the package is right only if reading goes on to the
  // end once the program has been found.
  const std::string deb = DebBuilder::deb({{"./usr/", "", AE_IFDIR},
                                           {"./usr/bin/", "", AE_IFDIR},
                                           {"./usr/bin/orvane-archive", "other"},
                                           {member, program},
                                           {"./usr/share/doc/README", "text"}});
  write_file(dir.path() / "p.deb", deb);
  UniqueFd in(::open((dir.path() / "p.deb").c_str(), O_RDONLY | O_CLOEXEC));
  // The output goes to a name inside an open folder, here the one that also holds p.deb.
  UniqueFd out_dir(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  crypto::Digest deb_digest{};
  auto got = stage::extract_program(in.get(), out_dir.get(), "download", deb_digest);
  ASSERT_TRUE(got) << got.error().message();
  // Two different digests come back: the return value covers the extracted program, and the last
  // argument covers the whole package file.
  EXPECT_EQ(*got, crypto::sha256(program));
  EXPECT_EQ(deb_digest, crypto::sha256(deb));
  EXPECT_EQ(read_all(dir.path() / "download"), program);
  // The package gives the program mode 0755, so 0600 shows that the mode is not taken from the
  // package.
  EXPECT_EQ(fs::status(dir.path() / "download").permissions(), fs::perms(0600));
}

TEST(InstallerPackage, RefusesAnythingButOneRegularProgramFile) {
  const TempDir dir("orvane-deb");
  const std::string member(kPackageProgramMember);
  using Entry = DebBuilder::Entry;
  // Only a part of the message is compared, so the rest of its wording is left open.
  struct Case {
    std::string name;
    std::string deb;
    std::string error_part;
  };
  // The path must name one regular, non-empty file. Links are refused whether symbolic or hard,
  // even when the hard link's target is an ordinary file of the same package. With the name
  // present twice, neither copy is chosen. A file that is no package and one that breaks off get
  // the same text.
  const Case cases[] = {
      {"no program", DebBuilder::deb({{"./usr/bin/orvane-archive", "x"}}), "в пакете нет программы"},
      {"a symbolic link", DebBuilder::deb({{member, "", AE_IFLNK, "/bin/sh"}}),
       "не является обычным файлом"},
      {"a hard link",
       DebBuilder::deb({{"./usr/bin/other", "program"}, Entry{member, "", AE_IFREG, "./usr/bin/other"}}),
       "не является обычным файлом"},
      {"a folder", DebBuilder::deb({{member, "", AE_IFDIR}}), "не является обычным файлом"},
      {"twice", DebBuilder::deb({{member, "one"}, {member, "two"}}), "встречается в пакете дважды"},
      {"an empty program", DebBuilder::deb({{member, ""}}), "Недопустимый размер файла обновления"},
      {"no package at all", std::string(7000, 'd'), "пакет не читается как пакет Debian"},
      {"a cut package", DebBuilder::deb({{member, std::string(100000, 'p')}}).substr(0, 2000),
       "пакет не читается как пакет Debian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written anew for each row, and the descriptors below are opened after that.
    write_file(dir.path() / "p.deb", c.deb);
    UniqueFd in(::open((dir.path() / "p.deb").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out_dir(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    crypto::Digest deb_digest{};
    auto got = stage::extract_program(in.get(), out_dir.get(), "download", deb_digest);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << got.error().message();
    // Nothing may stay behind after a refusal, also when the trouble lies further on in the
    // package than the first copy of the program. It also gives the next row a clean folder, since
    // the rows share the output name.
    EXPECT_FALSE(fs::exists(dir.path() / "download"));
  }
}

// Gives each test a folder of its own with a copy of a real ELF program in it, playing the
// installed application.
class InstallerStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_);
    fs::copy_file("/bin/true", program_);
  }
  const TempDir dir_{"orvane-stage"};
  // Members are initialized in the order of declaration, and each path is built from the one
  // before it, so dir_, folder_ and program_ must keep this order.
  const fs::path folder_ = dir_.path() / "app";
  const fs::path program_ = folder_ / "orvane-fendix";
};

TEST_F(InstallerStageTest, AStageIsTheUsersAloneAndStaysWhereItWas) {
  const std::string token = random_id();
  auto made = stage::Stage::create(program_, token);
  ASSERT_TRUE(made) << made.error().message();
  // The stage lies beside the program. The token is part of the name, so stages with different
  // tokens do not collide.
  EXPECT_EQ(made->path(), folder_ / (".orvane-fendix-update-" + token));
  EXPECT_EQ(fs::status(made->path()).permissions(), fs::perms(0700));
  EXPECT_TRUE(made->check());

  // Opened again through a link in its path, it is not the stage's path.
  fs::create_directory_symlink(folder_, dir_.path() / "link");
  // The link leads to the very same folder and the token is right, yet opening fails: the path
  // itself must be free of links, not just end at the right place.
  auto through_link = stage::Stage::open(dir_.path() / "link" / made->path().filename(), token);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "Путь к каталогу подготовки изменён");

  // Read and enter rights for the group are enough to fail the check.
  fs::permissions(made->path(), fs::perms(0750));
  auto checked = made->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Каталог подготовки использует небезопасные разрешения");
  // Put back, so that the failures further down can't come from the permissions.
  fs::permissions(made->path(), fs::perms(0700));

  // Another folder in its place is not the stage any more.
  fs::rename(made->path(), folder_ / "moved");
  fs::create_directory(made->path(), folder_);
  // create_directory with a second path copies that folder's attributes, so the mode is set
  // explicitly to match a real stage.
  fs::permissions(made->path(), fs::perms(0700));
  checked = made->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Путь к каталогу подготовки изменён");
  // The name has to be free before the link can take it; the folder is empty, so a plain remove is
  // enough.
  fs::remove(made->path());
  // The link points at the genuine stage, but the check looks at the link itself and reports
  // something that is not a stage folder.
  fs::create_symlink(folder_ / "moved", made->path());
  checked = made->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "Ожидался каталог подготовки обновления");
}

TEST_F(InstallerStageTest, MarkersAreWrittenOnceAndReadOnlyWhenSmallAndRegular) {
  auto s = stage::Stage::create(program_, random_id());
  ASSERT_TRUE(s);
  // A marker that is not there yet is a normal answer: success with no value. Only a marker that
  // can't be accepted is an error.
  EXPECT_EQ(s->read_marker("confirmed").value(), std::nullopt);
  ASSERT_TRUE(s->write_marker("confirmed", "TOKEN:1.2.3"));
  // The second write fails and the next line still reads the first text, so a marker can't be
  // changed once it is set.
  EXPECT_FALSE(s->write_marker("confirmed", "other"));
  EXPECT_EQ(s->read_marker("confirmed").value(), "TOKEN:1.2.3");
  EXPECT_EQ(fs::status(s->path() / "confirmed").permissions(), fs::perms(0600));

  // 129 bytes is already too much for a marker, whatever the content.
  write_file(s->path() / "big", std::string(129, 'x'));
  // Leads to a marker that reads well by its own name, so the refusal is for the link and not for
  // what it holds.
  fs::create_symlink(s->path() / "confirmed", s->path() / "link");
  fs::create_directory(s->path() / "folder");
  for (const char* name : {"big", "link", "folder"}) {
    auto r = s->read_marker(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Некорректная отметка обновления");
  }
  // A marker never lands outside the stage through a link.
  fs::create_symlink(dir_.path() / "outside", s->path() / "cleanup");
  EXPECT_FALSE(s->write_marker("cleanup", "x"));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
}

TEST_F(InstallerStageTest, TheInstalledProgramIsARegularElfFile) {
  EXPECT_TRUE(stage::check_installed(program_));
  fs::create_symlink(program_, folder_ / "link");
  write_file(folder_ / "script", "#!/bin/sh\n");
  // A link to the good program, a file without the ELF magic, a folder and a missing name. All
  // four get the same text, so a caller can't tell from it which one applied.
  for (const fs::path& p : {folder_ / "link", folder_ / "script", folder_, folder_ / "none"}) {
    auto r = stage::check_installed(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "Ожидался установленный исполняемый файл Linux");
  }
}

TEST(InstallResult, ReadsTheHelpersWord) {
  const TempDir dir("orvane-result");
  fs::copy_file("/bin/true", dir.path() / "orvane-fendix");
  const fs::path program = dir.path() / "orvane-fendix";
  const std::string token = random_id();
  // The process that started this test plays the helper, since a confirmation counts only when the
  // announced process is the parent.
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string value;
    bool pending;
    std::string error;  // empty: confirmed
  };
  // The value reads word:token:version:process. Only the confirm rows are pending; a rollback is
  // already decided and just gets its text. The confirm rows go through the checks in turn: a
  // missing or malformed token or version is an unreadable state, process 1 or x is no helper, and
  // well-formed values must then match the version passed in and the parent. For example, 3.1.1 is
  // well formed but is not the 3.1.0 that runs. The last row passes those checks and fails for
  // want of a stage.
  const Case cases[] = {
      {"", false, ""},
      {"rollback:" + token + ":3.1.0:" + parent, false,
       "Новая версия не запустилась. Предыдущая версия восстановлена"},
      {"rollback-busy:" + token + ":3.1.0:" + parent, false,
       "Файл приложения занят или недоступен. Запущена установленная версия"},
      {"rollback-access:" + token + ":3.1.0:" + parent, false,
       "Не удалось сохранить права доступа. Запущена установленная версия"},
      {"other:" + token + ":3.1.0:" + parent, false, "Неизвестный результат установки обновления"},
      {"confirm:" + token + ":3.1.0", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:short:3.1.0:" + parent, true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.1:" + parent, true,
       "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.1.0:1", true, "Не удалось определить помощник обновления"},
      {"confirm:" + token + ":3.1.0:x", true, "Не удалось определить помощник обновления"},
      // Announced for another version, or by a process that is not the
      // parent, a start is no confirmation.
      {"confirm:" + token + ":3.1.1:" + parent, true,
       "Запуск обновления не соответствует версии или задаче установки"},
      {"confirm:" + token + ":3.1.0:" + std::to_string(::getpid()), true,
       "Запуск обновления не соответствует версии или задаче установки"},
      // No stage to confirm in.
      {"confirm:" + token + ":3.1.0:" + parent, true, "Ожидался каталог подготовки обновления"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const InstallResult result(c.value);
    EXPECT_EQ(result.pending(), c.pending);
    // The second argument is the version that is running, which the announced one has to equal.
    auto confirmed = result.confirm(program, "3.1.0");
    if (c.error.empty()) {
      EXPECT_TRUE(confirmed);
    } else {
      ASSERT_FALSE(confirmed);
      EXPECT_EQ(confirmed.error().message(), c.error);
    }
  }

  // With its stage, the confirmation leaves the marker the helper waits for.
  auto s = stage::Stage::create(program, token);
  ASSERT_TRUE(s);
  EXPECT_TRUE(InstallResult("confirm:" + token + ":3.1.0:" + parent).confirm(program, "3.1.0"));
  // The marker holds the token and the version without the process number, so it ties the
  // confirmation to one update task and one version.
  EXPECT_EQ(read_all(s->path() / "confirmed"), token + ":3.1.0");
}

}  // namespace
}  // namespace orvane::selfupdate
