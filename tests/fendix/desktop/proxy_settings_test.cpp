#include "fendix/desktop/internal/proxy_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "support/faulty_dir.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace orvane::fendix {
namespace {

// An in-memory store that can be told to fail, and remembers what it was asked.
class MemorySecrets final : public platform::SecretStore {
 public:
  Result<void> put(std::string_view key, std::string_view password) override {
    if (fail_put) return fail(*fail_put);
    values[std::string(key)] = std::string(password);
    return ok();
  }
  Result<std::string> get(std::string_view key) override {
    if (fail_get) return fail(*fail_get);
    auto it = values.find(std::string(key));
    if (it == values.end()) return fail(Error("Сохранённый пароль прокси не найден", &platform::secret_missing));
    return it->second;
  }
  Result<void> remove(std::string_view key) override {
    if (fail_remove) return fail(*fail_remove);
    values.erase(std::string(key));
    return ok();
  }

  std::map<std::string, std::string> values;
  std::optional<Error> fail_put, fail_get, fail_remove;
};

DesktopSettings http_proxy(std::string host = "proxy.example", std::string port = "3128") {
  DesktopSettings s;
  s.proxy_enabled = true;
  s.proxy_protocol = "http";
  s.proxy_host = std::move(host);
  s.proxy_port = std::move(port);
  return s;
}

DesktopSettings with_auth(DesktopSettings s, std::string user, std::string password = "") {
  s.proxy_auth = true;
  s.proxy_username = std::move(user);
  s.proxy_password = std::move(password);
  return s;
}

TEST(ProxyHostTest, AcceptsNamesAndAddressesInCanonicalForm) {
  struct Case {
    std::string host;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"[127.0.0.1]", std::nullopt},
      {"127.0.0.1", "127.0.0.1"},
      {" 10.0.0.1\t", "10.0.0.1"},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"Proxy.Example.COM.", "proxy.example.com."},
      {"proxy.example.com..", std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::FFFF:10.1.2.3", "::ffff:10.1.2.3"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[FE80::1%eth0]", "fe80::1%eth0"},
      {"fe80::1%", std::nullopt},
      {"fe80::1%et/h0", std::nullopt},
      {"fe80::1%et h0", std::nullopt},
      {"10.0.0.1%eth0", std::nullopt},
      {"[proxy.example]", std::nullopt},
      {"proxy.example:3128", std::nullopt},
      {"-proxy.example", std::nullopt},
      {"proxy-.example", std::nullopt},
      {"pro_xy.example", std::nullopt},
      {"a..b", std::nullopt},
      {"", std::nullopt},
      {std::string(63, 'a') + ".ru", std::string(63, 'a') + ".ru"},
      {std::string(64, 'a') + ".ru", std::nullopt},
      // 253 characters with the trailing dot ignored, 254 without.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ".",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + "."},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_proxy_host(c.host), c.canonical) << c.host;
  }
}

TEST(ProxyUrlTest, FormsTheUrlOrNamesTheWrongField) {
  const std::string protocol_text = "Выберите протокол прокси HTTP, HTTPS или SOCKS5";
  const std::string host_text = "Укажите доменное имя, IPv4 или IPv6 прокси без порта";
  const std::string port_text = "Укажите порт прокси от 1 до 65535";
  struct Case {
    std::string protocol, host, port;
    std::string url_or_error;
  };
  const Case cases[] = {
      {"http", "Proxy.Example", "3128", "http://proxy.example:3128"},
      {" SOCKS5H ", "proxy.example", " 1080 ", "socks5://proxy.example:1080"},
      {"HTTPS", "[::1]", "443", "https://[::1]:443"},
      {"http", "fe80::1%eth0", "8080", "http://[fe80::1%25eth0]:8080"},
      {"http", "10.0.0.1", "65535", "http://10.0.0.1:65535"},
      {"socks4", "proxy.example", "1080", protocol_text},
      {"", "proxy.example", "1080", protocol_text},
      {"http", "proxy.example:3128", "3128", host_text},
      {"http", "", "3128", host_text},
      {"http", "proxy.example", "0", port_text},
      {"http", "proxy.example", "65536", port_text},
      {"http", "proxy.example", "+80", port_text},
      {"http", "proxy.example", "8O", port_text},
      {"http", "proxy.example", "", port_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.host + " " + c.port);
    DesktopSettings s = http_proxy(c.host, c.port);
    s.proxy_protocol = c.protocol;
    auto url = proxy_url(s);
    EXPECT_EQ(url ? *url : url.error().message(), c.url_or_error);
  }

  DesktopSettings off = http_proxy("not a host", "not a port");
  off.proxy_enabled = false;
  EXPECT_EQ(proxy_url(off).value_or("<error>"), "");
}

TEST(ProxyFieldsTest, TrimsAndNormalisesWithoutRewritingTheHost) {
  DesktopSettings s = with_auth(http_proxy(" Proxy.Example. ", " 3128 "), "  user  ");
  s.proxy_protocol = " SOCKS5H ";
  ASSERT_TRUE(normalize_proxy_fields(s));
  EXPECT_EQ(s.proxy_protocol, "socks5");
  EXPECT_EQ(s.proxy_host, "Proxy.Example.");
  EXPECT_EQ(s.proxy_port, "3128");
  EXPECT_EQ(s.proxy_username, "user");

  DesktopSettings bad = http_proxy("proxy.example", "99999");
  auto r = normalize_proxy_fields(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Укажите порт прокси от 1 до 65535");
}

TEST(ProxySecretKeyTest, NamesThePasswordByReferenceProxyAndUser) {
  DesktopSettings s = with_auth(http_proxy(), "user");
  s.secret_ref = random_id();
  std::string key = proxy_secret_key(s);
  EXPECT_EQ(key.size(), 52u);
  EXPECT_TRUE(platform::valid_secret_key(key));
  EXPECT_EQ(proxy_credential_target(key), "ru.orvane.fendix.proxy:" + key);

  // The switch and the letter case of the host are not part of the identity;
  // the reference, the address and the user name are.
  DesktopSettings same = s;
  same.proxy_enabled = false;
  same.proxy_host = "PROXY.example";
  same.proxy_username = " user ";
  EXPECT_EQ(proxy_secret_key(same), key);
  for (auto change : std::initializer_list<void (*)(DesktopSettings&)>{
           [](DesktopSettings& d) { d.secret_ref = random_id(); },
           [](DesktopSettings& d) { d.proxy_port = "3129"; },
           [](DesktopSettings& d) { d.proxy_protocol = "https"; },
           [](DesktopSettings& d) { d.proxy_username = "other"; },
       }) {
    DesktopSettings changed = s;
    change(changed);
    EXPECT_NE(proxy_secret_key(changed), key);
  }
}

TEST(ProxyCredentialsTest, ChecksUserAndPasswordForTheProtocol) {
  const std::string socks_text = "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля";
  struct Case {
    std::string protocol, user, password;
    std::string url_or_error;
  };
  const Case cases[] = {
      {"http", "user", "secret", "http://user:secret@proxy.example:3128"},
      {"http", "us:er", "secret", "Логин HTTP-прокси не должен содержать двоеточие"},
      {"https", "us:er", "secret", "Логин HTTP-прокси не должен содержать двоеточие"},
      {"socks5", "us:er", "secret", "socks5://us%3Aer:secret@proxy.example:3128"},
      {"socks5", "user", std::string(255, 'p'), "socks5://user:" + std::string(255, 'p') + "@proxy.example:3128"},
      {"socks5", "user", std::string(256, 'p'), socks_text},
      {"socks5", std::string(256, 'u'), "secret", socks_text},
      {"http", "   ", "secret", "Введите логин прокси"},
      {"http", "user", "", "Введите пароль прокси"},
      {"http", "user", "sec\nret", "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"http", "user", std::string("sec\0ret", 7), "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"http", "us\rer", "secret", "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"http", "dom\\user@corp", "p:w/?#%@ [x]",
       "http://dom%5Cuser%40corp:p%3Aw%2F%3F%23%25%40%20%5Bx%5D@proxy.example:3128"},
      {"http", "пользователь", "пароль",
       "http://%D0%BF%D0%BE%D0%BB%D1%8C%D0%B7%D0%BE%D0%B2%D0%B0%D1%82%D0%B5%D0%BB%D1%8C:"
       "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C@proxy.example:3128"},
  };
  MemorySecrets secrets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.user);
    DesktopSettings next = with_auth(http_proxy(), c.user, c.password);
    next.proxy_protocol = c.protocol;
    auto url = proxy_url_with_credentials(DesktopSettings{}, next, secrets);
    EXPECT_EQ(url ? *url : url.error().message(), c.url_or_error);
  }

  // Without authentication, or with the proxy off, no credentials are asked for.
  DesktopSettings plain = http_proxy();
  plain.proxy_username = "ignored";
  EXPECT_EQ(proxy_url_with_credentials({}, plain, secrets).value_or(""), "http://proxy.example:3128");
  DesktopSettings off = with_auth(http_proxy(), "");
  off.proxy_enabled = false;
  EXPECT_EQ(proxy_url_with_credentials({}, off, secrets).value_or("<error>"), "");
}

// A saved password is reused only for the same proxy and user.
TEST(ProxyCredentialsTest, ReusesTheStoredPasswordOnlyForItsProxyAndUser) {
  MemorySecrets secrets;
  DesktopSettings current = with_auth(http_proxy(), "user");
  current.secret_ref = random_id();
  secrets.values[proxy_secret_key(current)] = "stored";

  struct Case {
    const char* name;
    std::function<void(DesktopSettings&)> change;
    std::string url_or_error;
  };
  const Case cases[] = {
      {"unchanged", [](DesktopSettings&) {}, "http://user:stored@proxy.example:3128"},
      {"host in other case", [](DesktopSettings& n) { n.proxy_host = "PROXY.EXAMPLE"; },
       "http://user:stored@proxy.example:3128"},
      {"only the port", [](DesktopSettings& n) { n.proxy_port = "3129"; }, "Введите пароль прокси"},
      {"another user", [](DesktopSettings& n) { n.proxy_username = "other"; }, "Введите пароль прокси"},
      {"another protocol", [](DesktopSettings& n) { n.proxy_protocol = "https"; }, "Введите пароль прокси"},
      {"newly typed", [](DesktopSettings& n) { n.proxy_password = "typed"; },
       "http://user:typed@proxy.example:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSettings next = current;
    c.change(next);
    auto url = proxy_url_with_credentials(current, next, secrets);
    EXPECT_EQ(url ? *url : url.error().message(), c.url_or_error);
  }

  DesktopSettings no_auth_before = current;
  no_auth_before.proxy_auth = false;
  EXPECT_FALSE(may_reuse_stored_password(no_auth_before, current));
  DesktopSettings switched_off = current;
  switched_off.proxy_enabled = false;
  EXPECT_TRUE(may_reuse_stored_password(switched_off, current));
  EXPECT_TRUE(may_reuse_stored_password(current, switched_off));
}

TEST(ProxyCredentialsTest, StoreFailuresBecomeTheUsersNextStep) {
  DesktopSettings current = with_auth(http_proxy(), "user");
  current.secret_ref = random_id();
  struct Case {
    const char* name;
    std::optional<Error> get_error;
    std::string text;
    bool unavailable;
  };
  const Case cases[] = {
      {"missing", std::nullopt,
       "Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните", false},
      {"unreadable", Error("Сохранённый пароль прокси имеет неверный формат"),
       "Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните", false},
      {"no store", Error("Системное хранилище паролей на этой платформе недоступно", &platform::secret_unavailable),
       "Системное хранилище паролей на этой платформе недоступно", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySecrets secrets;
    secrets.fail_get = c.get_error;
    auto url = proxy_url_with_credentials(current, current, secrets);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.text);
    EXPECT_EQ(url.error().is(platform::secret_unavailable), c.unavailable);
  }
}

class PersistTest : public ::testing::Test {
 protected:
  Result<void> persist(DesktopSettings& next, const DesktopSettings& current) {
    return persist_proxy_settings(next, current, secrets, [this](const DesktopSettings& s) -> Result<void> {
      if (write_error) return fail(*write_error);
      written = s;
      return ok();
    });
  }
  MemorySecrets secrets;
  std::optional<Error> write_error;
  std::optional<DesktopSettings> written;
};

TEST_F(PersistTest, StoresATypedPasswordUnderAFreshReference) {
  DesktopSettings current = with_auth(http_proxy(), "user");
  current.secret_ref = random_id();
  secrets.values[proxy_secret_key(current)] = "old";

  DesktopSettings next = with_auth(http_proxy(), "user", "new");
  ASSERT_TRUE(persist(next, current));
  EXPECT_TRUE(is_random_id(next.secret_ref));
  EXPECT_NE(next.secret_ref, current.secret_ref);
  EXPECT_TRUE(next.proxy_password.empty());
  EXPECT_TRUE(next.proxy_password_saved);
  EXPECT_EQ(secrets.values[proxy_secret_key(next)], "new");
  EXPECT_EQ(secrets.values[proxy_secret_key(current)], "old") << "the caller removes it once in force";
  ASSERT_TRUE(written);
  EXPECT_EQ(written->secret_ref, next.secret_ref);
  EXPECT_TRUE(written->proxy_password.empty());
  EXPECT_FALSE(written->proxy_password_saved);
}

TEST_F(PersistTest, KeepsOrDropsTheReferenceAsTheReuseRuleSays) {
  DesktopSettings current = with_auth(http_proxy(), "user");
  current.secret_ref = random_id();
  struct Case {
    const char* name;
    std::function<void(DesktopSettings&)> change;
    bool keeps;
  };
  const Case cases[] = {
      {"unchanged", [](DesktopSettings&) {}, true},
      {"proxy switched off", [](DesktopSettings& n) { n.proxy_enabled = false; }, true},
      {"authentication off", [](DesktopSettings& n) { n.proxy_auth = false; }, false},
      {"another host", [](DesktopSettings& n) { n.proxy_host = "other.example"; }, false},
      // Typed while the proxy is off: nothing to store it for.
      {"typed with the proxy off",
       [](DesktopSettings& n) {
         n.proxy_enabled = false;
         n.proxy_host = "other.example";
         n.proxy_password = "typed";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secrets.values.clear();
    DesktopSettings next = current;
    c.change(next);
    ASSERT_TRUE(persist(next, current));
    EXPECT_EQ(next.secret_ref, c.keeps ? current.secret_ref : "");
    EXPECT_EQ(next.proxy_password_saved, c.keeps);
    EXPECT_TRUE(secrets.values.empty());
  }
}

TEST_F(PersistTest, AFailedWriteWithdrawsTheNewPassword) {
  DesktopSettings next = with_auth(http_proxy(), "user", "new");
  write_error = Error("запись settings.json: нет места на диске");
  auto r = persist(next, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "запись settings.json: нет места на диске");
  EXPECT_TRUE(secrets.values.empty());

  next = with_auth(http_proxy(), "user", "new");
  secrets.fail_remove = Error("store broken");
  r = persist(next, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Не удалось записать настройки и удалить новый пароль из системного хранилища");
}

// settings.json written with each step failing in turn: until the rename the
// old file stands and the new password is withdrawn; once the file is in
// place (only its folder's flush failing) it names the new password, which
// stays, while the failure is still reported.
TEST_F(PersistTest, TheNewPasswordStaysExactlyWhenTheFileNamingItIsInPlace) {
  using orvane::testing::FaultyDir;
  using orvane::testing::Step;
  const orvane::testing::TempDir root("persist");
  auto folder = FaultyDir::over(root.path());
  ASSERT_TRUE(folder);
  DesktopSettings current = with_auth(http_proxy(), "user");
  current.secret_ref = random_id();
  const std::string current_key = proxy_secret_key(current);
  ASSERT_TRUE(write_settings_file(root.path(), current));
  const std::string old_file = orvane::testing::contents(root / "settings.json");

  auto persist_through = [&](DesktopSettings& next) {
    return persist_proxy_settings(next, current, secrets, [&](const DesktopSettings& s) {
      return write_settings_file(*folder, s);
    });
  };
  DesktopSettings dry = with_auth(http_proxy(), "user", "new");
  ASSERT_TRUE(persist_through(dry));
  const std::vector<Step> steps = folder->steps();

  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << ", " << step_name(steps[n - 1]));
    orvane::testing::put_file(root / "settings.json", old_file);
    secrets.values = {{current_key, "old"}};
    folder->reset();
    folder->fail_step(static_cast<int>(n));

    DesktopSettings next = with_auth(http_proxy(), "user", "new");
    auto r = persist_through(next);
    ASSERT_FALSE(r);
    auto on_disk = read_settings_file(root.path());
    ASSERT_TRUE(on_disk) << on_disk.error().message();
    const bool in_place = on_disk->secret_ref != current.secret_ref;
    EXPECT_EQ(in_place, steps[n - 1] == Step::folder_sync);
    EXPECT_EQ(r.error().is(files::not_durable), in_place);
    EXPECT_EQ(next.proxy_password_saved, in_place);
    if (in_place) {
      EXPECT_EQ(on_disk->secret_ref, next.secret_ref);
      EXPECT_EQ(secrets.values, (std::map<std::string, std::string>{
                                    {current_key, "old"}, {proxy_secret_key(next), "new"}}));
    } else {
      EXPECT_EQ(orvane::testing::contents(root / "settings.json"), old_file);
      EXPECT_EQ(secrets.values, (std::map<std::string, std::string>{{current_key, "old"}}));
    }
  }
}

TEST_F(PersistTest, AFailedPutWritesNothing) {
  secrets.fail_put = Error("Пароль прокси превышает допустимый размер 2560 байт", &platform::secret_too_long);
  DesktopSettings next = with_auth(http_proxy(), "user", "new");
  auto r = persist(next, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(platform::secret_too_long));
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace orvane::fendix
