#include <gtest/gtest.h>

#include "accounts/store.hpp"
#include "testing/temp_dir.hpp"

namespace accounts {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct RuleCase {
  const char* what;
  std::string name;
  std::string password;
  std::optional<AccountErrorKind> error;  // none: the account is set
};

// A too-short password in a row shows that its name passed the name rules.
const std::string TEN_HANGUL = "가나다라마바사아자차";
const std::string NINE_HANGUL = "가나다라마바사아자";

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

class NameAndPasswordRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(NameAndPasswordRules, SetPasswordAndValidUserNameAgree) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.what);
  vtest::TempDir dir;
  auto store = open_account_store(dir.path());
  ASSERT_TRUE(store) << account_error_text(store.error());

  const auto result = set_password(*store, c.name, c.password);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, *c.error);
    EXPECT_TRUE(store->users.empty());
    EXPECT_FALSE(std::filesystem::exists((dir / "accounts.json")));
  } else {
    ASSERT_TRUE(result) << account_error_text(result.error());
    EXPECT_TRUE(store->users.contains(c.name));
  }
  const bool name_passes = !c.error || *c.error == AccountErrorKind::PasswordTooShort;
  EXPECT_EQ(valid_user_name(c.name), name_passes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameAndPasswordRules,
    ::testing::Values(RuleCase{"empty name wins over short password", "", "short", AccountErrorKind::EmptyName},
                      RuleCase{"129 bytes", std::string(129, 'a'), "long enough password",
                               AccountErrorKind::NameTooLong},
                      RuleCase{"43 Hangul are 129 bytes", repeat("한", 43), TEN_HANGUL, AccountErrorKind::NameTooLong},
                      RuleCase{"length checked before characters", std::string(128, 'a') + "\t", TEN_HANGUL,
                               AccountErrorKind::NameTooLong},
                      RuleCase{"tab", "a\tb", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"line feed", "a\n", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"NUL", std::string("a\0b", 3), TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"U+001F", "a\x1f", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"DEL", "a\x7f", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"U+0085", "a\u0085b", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"U+009F", "\u009f", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"not UTF-8", "a\xff", TEN_HANGUL, AccountErrorKind::BadName},
                      RuleCase{"U+00A0 is no control", "a\u00a0b", "123456789", AccountErrorKind::PasswordTooShort},
                      RuleCase{"128 bytes", std::string(128, 'b'), "", AccountErrorKind::PasswordTooShort},
                      RuleCase{"9 ASCII", "alice", "123456789", AccountErrorKind::PasswordTooShort},
                      RuleCase{"9 Hangul are 27 bytes", "alice", NINE_HANGUL, AccountErrorKind::PasswordTooShort},
                      RuleCase{"10 Hangul, 128-byte Hangul name", repeat("김", 42) + "ab", TEN_HANGUL, std::nullopt},
                      RuleCase{"10 ASCII, one-byte name", "a", "0123456789", std::nullopt}),
    [](const auto& p) { return "Case" + std::to_string(p.index); });

TEST(AccountErrorText, EveryVariant) {
  const std::pair<AccountError, std::string_view> cases[] = {
      {{AccountErrorKind::PasswordTooShort, {}}, "비밀번호는 10자 이상이어야 합니다"},
      {{AccountErrorKind::EmptyName, {}}, "사용자 이름이 비어 있습니다"},
      {{AccountErrorKind::NameTooLong, {}}, "사용자 이름이 너무 깁니다(최대 128바이트)"},
      {{AccountErrorKind::BadName, {}}, "사용자 이름에 제어 문자(줄바꿈·탭 등)를 쓸 수 없습니다"},
      {AccountError::store("Is a directory (os error 21)"), "저장 오류: Is a directory (os error 21)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(account_error_text(error), text);
}

}  // namespace
}  // namespace accounts
