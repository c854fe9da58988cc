/*
 * Exercises a file-backed password store and the encryption beneath it on real files in temporary
 * folders. Each password is sealed with a key kept in a separate key file and written to a file of
 * its own, named by a prefix and the credential's key. The tests go through the store for normal
 * use, then change files, folders or environment variables behind its back and call it again.
 * Failures are checked by kind, by exact user-facing text or by both, since callers tell a missing
 * password from an unreadable one that way.
 */
#include "platform/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/faulty_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "base/files.h"
#include "platform/data_protection.h"
#include "support/file_contents.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using orvane::testing::contents;
using orvane::testing::mode_of;

// The store puts this before a key to form the credential's file name; tests rebuild that name
// from it to look for files on disk.
constexpr std::string_view kPrefix = "test.vendor.proxy:";
// 52 characters, the length of the keys the program derives.
const std::string kKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";
// Same alphabet and length as the first key, so a test can hold two valid credentials at once and
// see that work on one leaves the other alone.
const std::string kOtherKey = "ZYXWVUTSRQPONMLKJIHGFEDCBA765432ZYXWVUTSRQPONMLKJIHG";


// Writes a file without going through the store, creating it if needed. Truncation means that a
// shorter text leaves no tail of the old one behind.
void overwrite(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}


using orvane::testing::ScopedEnv;

// Credentials and the key file sit in separate subfolders of one temporary folder, so a test can
// spoil or delete either without touching the other.
class SecretStoreTest : public ::testing::Test {
 protected:
  fs::path key_file() const { return dir_ / "keys" / "user.key"; }
  // Each call builds a separate store and protector over the same paths, which lets a test open
  // what an earlier store wrote.
  FileSecretStore store() const {
    return FileSecretStore(dir_ / "credentials", DataProtector(ProtectionScope::user, key_file()),
                           std::string(kPrefix));
  }

  const orvane::testing::TempDir dir_{"secrets"};
};

TEST_F(SecretStoreTest, KeepsPasswordsApartUntilRemoved) {
  auto s = store();
  ASSERT_TRUE(s.put(kKey, "first password"));
  ASSERT_TRUE(s.put(kOtherKey, "second"));
  // Storing under a key already in use replaces the password instead of failing.
  ASSERT_TRUE(s.put(kKey, "replaced"));

  // A second store over the same folders reads what the first stored: the
  // key file persists.
  auto again = store();
  EXPECT_EQ(again.get(kKey).value_or("<error>"), "replaced");
  EXPECT_EQ(again.get(kOtherKey).value_or("<error>"), "second");

  ASSERT_TRUE(again.remove(kKey));
  auto gone = again.get(kKey);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(secret_missing));
  EXPECT_EQ(gone.error().message(), "Сохранённый пароль прокси не найден");
  EXPECT_TRUE(again.remove(kKey)) << "removing what is not there succeeds";
  EXPECT_EQ(again.get(kOtherKey).value_or("<error>"), "second");
}

TEST_F(SecretStoreTest, EmptyPasswordRoundTrips) {
  auto s = store();
  ASSERT_TRUE(s.put(kKey, ""));
  // An empty password is a stored value, not a missing one. The "<error>" fallback keeps a failed
  // read from comparing equal to the expected empty string.
  EXPECT_EQ(s.get(kKey).value_or("<error>"), "");
}

// A valid key has 26 to 128 characters, each from A to Z or 2 to 7. The key becomes part of a file
// name, so the "../" case matters: at 29 characters its length is fine and only the alphabet
// refuses it.
TEST_F(SecretStoreTest, RefusesKeysOutsideTheAlphabetAndLengths) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {std::string(26, 'A'), true},
      {std::string(25, 'A'), false},
      {std::string(128, '7'), true},
      {std::string(129, '7'), false},
      {std::string(25, 'A') + "a", false},  // lower case
      {std::string(25, 'A') + "1", false},  // not in Base32
      {std::string(25, 'A') + "8", false},
      {std::string(25, 'A') + "=", false},  // padding
      {"../" + std::string(26, 'A'), false},
      {"", false},
  };
  auto s = store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(valid_secret_key(c.key), c.valid);
    // The order matters for a valid key: the read can succeed only because the write came first.
    // All three calls run for a refused key too, as each must reject it by itself.
    auto put = s.put(c.key, "x");
    auto get = s.get(c.key);
    auto removed = s.remove(c.key);
    if (c.valid) {
      EXPECT_TRUE(put);
      EXPECT_TRUE(get);
      EXPECT_TRUE(removed);
      continue;
    }
    // A call that wrongly succeeded contributes a null pointer, which the assertion below reports,
    // so error() is never asked of a success. The pointers stay valid because the three results
    // outlive the loop.
    for (const Error* e : {put ? nullptr : &put.error(), get ? nullptr : &get.error(),
                           removed ? nullptr : &removed.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->is(secret_invalid_key));
      EXPECT_EQ(e->message(), "Некорректный идентификатор сохранённого пароля прокси");
    }
  }
}

TEST_F(SecretStoreTest, PasswordsUpTo2560Bytes) {
  auto s = store();
  // The limit is inclusive: 2560 bytes are stored and read back, while 2561 are refused.
  std::string longest(kMaxSecretBytes, 'p');
  ASSERT_TRUE(s.put(kKey, longest));
  EXPECT_EQ(s.get(kKey).value_or(""), longest);

  auto too_long = s.put(kOtherKey, longest + "p");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is(secret_too_long));
  EXPECT_EQ(too_long.error().message(), "Пароль прокси превышает допустимый размер 2560 байт");
  // A refused password must leave no credential file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(s.file_of(kOtherKey)));
}

TEST_F(SecretStoreTest, NothingOnDiskShowsThePasswordAndOnlyTheOwnerMayRead) {
  // So that every permission bit seen is one the store asked for.
  mode_t old_umask = ::umask(0);
  const std::string password = "Unmistakable-Secret-7319";
  auto s = store();
  ASSERT_TRUE(s.put(kKey, password));

  // The count keeps the loop from passing on an empty folder, and it also shows that no temporary
  // file is left after the write.
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.is_directory()) {
      // The iterator yields what lies inside the temporary folder, not that folder itself, so
      // these are the modes of folders the store made.
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
      continue;
    }
    ++files;
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    EXPECT_EQ(contents(entry.path()).find(password), std::string::npos) << entry.path();
  }
  EXPECT_EQ(files, 2) << "the key file and one credential";
  EXPECT_EQ(s.file_of(kKey), dir_ / "credentials" / (std::string(kPrefix) + kKey));
  ::umask(old_umask);
}

TEST_F(SecretStoreTest, AlteredMovedOrForeignFilesDoNotOpen) {
  const std::string malformed = "Сохранённый пароль прокси имеет неверный формат";
  // Each case gets the file that will be read, the other credential's file and the key file, and
  // damages or uses the ones it needs.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& other_file, const fs::path& key)> spoil;
  };
  const Case cases[] = {
      {"one bit of the ciphertext",
       [](const fs::path& f, const fs::path&, const fs::path&) {
         std::string b = contents(f);
         b.back() ^= 1;
         overwrite(f, b);
       }},
      {"the scope byte",
       [](const fs::path& f, const fs::path&, const fs::path&) {
         std::string b = contents(f);
         // Offset 5 holds the scope in the sealed form, after the four letters "OVDP" and one more
         // byte. The store seals for the user scope, so this value no longer matches.
         b[5] = static_cast<char>(ProtectionScope::machine);
         overwrite(f, b);
       }},
      {"cut short",
       [](const fs::path& f, const fs::path&, const fs::path&) { overwrite(f, contents(f).substr(0, 20)); }},
      {"another credential's file under this name",
       [](const fs::path& f, const fs::path& other, const fs::path&) { fs::copy_file(other, f, fs::copy_options::overwrite_existing); }},
      {"sealed under another key",
       [](const fs::path&, const fs::path&, const fs::path& key) { overwrite(key, std::string(32, 'k')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from nothing, so damage from the previous one cannot carry over. Only the
    // top folder is made again; the first put has to create the subfolders and a new key file.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    auto s = store();
    ASSERT_TRUE(s.put(kKey, "secret one"));
    ASSERT_TRUE(s.put(kOtherKey, "secret two"));
    // The copied credential is intact and sealed under the right key, so its refusal shows that a
    // sealed password is tied to its own name. The replaced key has the proper 32 bytes, so that
    // case fails on the key's value and not on its size.
    c.spoil(s.file_of(kKey), s.file_of(kOtherKey), key_file());
    auto got = s.get(kKey);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), malformed);
    // Both stored passwords contain this word, so finding it would mean that the error text quotes
    // one of them.
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

TEST_F(SecretStoreTest, ALostKeyFileMakesStoredPasswordsUnreadableNotReplaceable) {
  auto s = store();
  ASSERT_TRUE(s.put(kKey, "secret"));
  fs::remove(key_file());
  auto got = s.get(kKey);
  ASSERT_FALSE(got);
  // The credential file is still there, so this is a read failure, not the missing-password error
  // and not the wrong-format one.
  EXPECT_EQ(got.error().message(), "Не удалось прочитать пароль прокси из системного хранилища паролей");
  EXPECT_FALSE(fs::exists(key_file())) << "reading never makes a new key";
  // A new password works under the new key that storing creates.
  ASSERT_TRUE(s.put(kKey, "typed again"));
  EXPECT_EQ(s.get(kKey).value_or(""), "typed again");
}

TEST_F(SecretStoreTest, StoreFailuresHaveTheirOwnTexts) {
  auto s = store();
  ASSERT_TRUE(s.put(kKey, "secret"));
  // A file where the credentials folder should be: nothing can be written
  // or removed there.
  FileSecretStore blocked(dir_ / "blocker" / "credentials",
                          DataProtector(ProtectionScope::user, key_file()), std::string(kPrefix));
  overwrite(dir_ / "blocker", "not a folder");
  // The parent of the credentials folder is an ordinary file, so the folder cannot be made. The
  // key file already exists from the put above, which leaves the folder as the only cause of
  // failure.
  auto put = blocked.put(kKey, "secret");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "Не удалось сохранить пароль прокси в системном хранилище паролей");

  // A folder in place of a credential file cannot be read or unlinked.
  fs::create_directories(s.file_of(kOtherKey));
  auto got = s.get(kOtherKey);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Не удалось прочитать пароль прокси из системного хранилища паролей");
  auto removed = s.remove(kOtherKey);
  ASSERT_FALSE(removed);
  // Removing a credential that is absent succeeds, but here something remains under its name, so
  // the caller must hear of it.
  EXPECT_EQ(removed.error().message(), "Не удалось удалить пароль прокси из системного хранилища паролей");
}

// A stored password replaced while each step of the write fails in turn, or
// the disk fills part way: the store then reads back the old password, or
// the new one once the file was renamed into place, and keeps no stray file.
TEST_F(SecretStoreTest, AReplacementFailingAtAnyStepKeepsTheOldOrTheNewPassword) {
  using orvane::testing::FaultyDir;
  using orvane::testing::Step;
  const std::string put_failed = "Не удалось сохранить пароль прокси в системном хранилище паролей";
  fs::create_directories(dir_ / "credentials");
  // The store writes through this object while the test keeps hold of it, to plan faults and to
  // read what was recorded.
  auto folder = FaultyDir::over(dir_ / "credentials");
  ASSERT_TRUE(folder);
  FileSecretStore s(folder, DataProtector(ProtectionScope::user, key_file()), std::string(kPrefix));
  ASSERT_TRUE(s.put(kKey, "old password"));
  // Rehearses one replacement without faults. Its steps say how many points there are to fail, and
  // its byte count is the size of a sealed password; the old and new texts have equal length, so
  // the size holds for every attempt.
  folder->reset();
  ASSERT_TRUE(s.put(kKey, "new password"));
  const std::vector<Step> steps = folder->steps();
  const uint64_t sealed_size = folder->written();

  auto attempt = [&](const std::function<void(FaultyDir&)>& fault) {
    folder->reset();
    ASSERT_TRUE(s.put(kKey, "old password"));
    // The second reset drops what the setup write recorded, so step numbers and byte limits count
    // from the replacement itself.
    folder->reset();
    fault(*folder);
    auto put = s.put(kKey, "new password");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), put_failed);
    // The put fails either way, but not_durable means that the rename had already happened, so the
    // new password is the one to expect.
    const bool in_place = put.error().is(files::not_durable);
    EXPECT_EQ(s.get(kKey).value_or("<error>"), in_place ? "new password" : "old password");
    EXPECT_THAT(folder->list().value_or(std::vector<std::string>{}),
                ::testing::ElementsAre(std::string(kPrefix) + kKey));
  };
  // Steps are numbered from 1 and the vector from 0, hence n - 1: fault 1 hits steps[0].
  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << ", " << step_name(steps[n - 1]));
    attempt([n](FaultyDir& d) { d.fail_step(static_cast<int>(n)); });
  }
  // Every limit is below the sealed size, from no room at all to one byte short, so each write
  // must fail.
  for (uint64_t room : {uint64_t{0}, uint64_t{1}, sealed_size / 2, sealed_size - 1}) {
    SCOPED_TRACE(::testing::Message() << "room for " << room << " bytes");
    attempt([room](FaultyDir& d) { d.fill_after(room); });
  }
}

TEST_F(SecretStoreTest, UserStoreLivesInTheUserDataFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir_.path().c_str());
    auto s = user_secret_store(std::string(kPrefix));
    ASSERT_TRUE(s->put(kKey, "secret"));
    EXPECT_TRUE(fs::exists(dir_ / "orvane" / "credentials" / (std::string(kPrefix) + kKey)));
    EXPECT_EQ(fs::file_size(dir_ / "orvane" / "keys" / "user.key"), 32u);
    EXPECT_EQ(s->get(kKey).value_or(""), "secret");
  }
  {
    // A relative XDG_DATA_HOME is to be ignored; HOME is used instead.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
    ScopedEnv home("HOME", (dir_ / "home").c_str());
    auto s = user_secret_store(std::string(kPrefix));
    ASSERT_TRUE(s->put(kKey, "secret"));
    // Without a usable XDG_DATA_HOME the data folder is .local/share under HOME, the default in
    // the XDG convention.
    EXPECT_TRUE(fs::exists(dir_ / "home" / ".local" / "share" / "orvane" / "credentials"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    // With no folder to use, the factory still returns a store that can be called; the failure
    // comes from each operation instead.
    auto s = user_secret_store(std::string(kPrefix));
    auto put = s->put(kKey, "secret");
    auto get = s->get(kKey);
    auto removed = s->remove(kKey);
    for (const Error* e : {put ? nullptr : &put.error(), get ? nullptr : &get.error(),
                           removed ? nullptr : &removed.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->is(secret_unavailable));
      EXPECT_EQ(e->message(), "Системное хранилище паролей на этой платформе недоступно");
    }
  }
}

TEST(DataProtectionTest, PurposeAndScopeAreBoundToTheBlob) {
  const orvane::testing::TempDir dir("dp", ::testing::TempDir(),
                                    orvane::testing::TempDir::Cleanup::unless_stopped);
  DataProtector user(ProtectionScope::user, dir / "k");
  DataProtector machine(ProtectionScope::machine, dir / "k");  // the same key on purpose

  auto sealed = user.protect("value", "purpose A");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->substr(0, 6), std::string("OVDP\x01\x01", 6));
  EXPECT_NE(*user.protect("value", "purpose A"), *sealed) << "a fresh nonce every time";
  EXPECT_EQ(user.unprotect(*sealed, "purpose A").value_or(""), "value");

  auto wrong_purpose = user.unprotect(*sealed, "purpose B");
  ASSERT_FALSE(wrong_purpose);
  EXPECT_TRUE(wrong_purpose.error().is(protected_data_invalid));
  // The key and the purpose are both right here, so only the scope can cause the refusal.
  auto wrong_scope = machine.unprotect(*sealed, "purpose A");
  ASSERT_FALSE(wrong_scope);
  EXPECT_TRUE(wrong_scope.error().is(protected_data_invalid));
}

}  // namespace
}  // namespace orvane::platform
