#include <gtest/gtest.h>

#include "accounts/store.hpp"
#include "base/utf8.hpp"
#include "testing/child.hpp"

namespace accounts {
namespace {

const char* const PYTHON_DUMP = R"(
import json, sys
pairs = sys.argv[1:]
users = dict(zip(pairs[0::2], pairs[1::2]))
sys.stdout.write(json.dumps({"users": users}, indent=2, ensure_ascii=False, sort_keys=True))
)";

std::string python_dump(const UserMap& users) {
  std::vector<std::string> args;
  for (const auto& [name, hash] : users) {
    args.push_back(name);
    args.push_back(hash);
  }
  const auto run = vtest::run_python(PYTHON_DUMP, args);
  EXPECT_EQ(run.exit_code, 0);
  return run.out;
}

const UserMap AWKWARD_NAMES = {
    {"김철수", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"},
    {"a\"b\\c", "h1"},
    {"tab\there", "h2"},
    {"nl\nx", "h3"},
    {"\x01"
     "ctl",
     "h4"},
    {"del\x7f", "h5"},
    {"/slash", "h6"},
    {"é", "h7"},
    {"Zed", "h8"},
};

TEST(StoredFile, GoldenBytes) {
  EXPECT_EQ(serialize_stored(Stored{}).value(), "{\n  \"users\": {}\n}");
  EXPECT_EQ(serialize_stored(Stored{{{"bob", "h2"}, {"alice", "h1"}}}).value(),
            "{\n  \"users\": {\n    \"alice\": \"h1\",\n    \"bob\": \"h2\"\n  }\n}");

  const std::string awkward =
      "{\n  \"users\": {\n"
      "    \"\\u0001ctl\": \"h4\",\n"
      "    \"/slash\": \"h6\",\n"
      "    \"Zed\": \"h8\",\n"
      "    \"a\\\"b\\\\c\": \"h1\",\n"
      "    \"del\x7f\": \"h5\",\n"
      "    \"nl\\nx\": \"h3\",\n"
      "    \"tab\\there\": \"h2\",\n"
      "    \"é\": \"h7\",\n"
      "    \"김철수\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\"\n"
      "  }\n}";
  EXPECT_EQ(serialize_stored(Stored{AWKWARD_NAMES}).value(), awkward);
}

TEST(StoredFile, SameBytesAsPythonJson) {
  for (const auto& users : {UserMap{}, AWKWARD_NAMES, UserMap{{"b\b\f\r", "x"}, {"Alice", "1"}, {"alice", "2"}}}) {
    EXPECT_EQ(serialize_stored(Stored{users}).value(), python_dump(users));
  }
}

TEST(StoredFile, ReadsBackWhatItWrites) {
  const Stored stored{AWKWARD_NAMES};
  EXPECT_EQ(parse_stored(serialize_stored(stored).value()).value(), stored);
}

TEST(StoredFile, RefusesToWriteInvalidUtf8) {
  EXPECT_EQ(serialize_stored(Stored{{{"a\xff", "h"}}}).error(), "a user name or hash is not valid UTF-8");
}

struct ReadCase {
  std::string text;
  std::expected<UserMap, std::string> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << base::quoted_for_log(c.text); }

class StoredFileReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StoredFileReading, Table) {
  const auto& c = GetParam();
  const auto parsed = parse_stored(c.text);
  if (c.expected) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->users, *c.expected);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.expected.error());
  }
}

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredFileReading,
    ::testing::Values(
        ReadCase{R"({"users": {}})", UserMap{}},
        ReadCase{R"({"extra": [1, {"users": 5}], "users": {"a": "h"}, "more": {"users": []}})", UserMap{{"a", "h"}}},
        ReadCase{"{\"users\": {\"a\": \"h\"}}\n \t\r\n", UserMap{{"a", "h"}}},
        ReadCase{R"({"users": {"\u00e9\ud55c": "h\n"}})", UserMap{{"é한", "h\n"}}},
        ReadCase{R"({"users": {"a": "1", "a": "2"}})", UserMap{{"a", "2"}}},
        ReadCase{"{}", error("missing field `users`")}, ReadCase{R"({"user": {}})", error("missing field `users`")},
        ReadCase{R"({"users": {"a": 1}})", error("invalid type: the hash of a user must be a string")},
        ReadCase{R"({"users": {"a": null}})", error("invalid type: the hash of a user must be a string")},
        ReadCase{R"({"users": {"a": {"b": "c"}}})", error("invalid type: the hash of a user must be a string")},
        ReadCase{R"({"users": {"a": ["h"]}})", error("invalid type: the hash of a user must be a string")},
        ReadCase{R"({"users": []})", error("invalid type: `users` must be an object")},
        ReadCase{R"({"users": "a"})", error("invalid type: `users` must be an object")},
        ReadCase{R"(["users"])", error("invalid type: expected an object")},
        ReadCase{R"("users")", error("invalid type: expected an object")},
        ReadCase{R"({"users": {}, "users": {}})", error("duplicate field `users`")},
        ReadCase{"\xEF\xBB\xBF{\"users\": {}}", error("JSON syntax error at line 1 column 1")},
        ReadCase{"", error("JSON syntax error at line 1 column 1")},
        ReadCase{R"({"users": {}} x)", error("JSON syntax error at line 1 column 15")},
        ReadCase{R"({"users": {"a": "h",}})", error("JSON syntax error at line 1 column 21")},
        ReadCase{"{\n  \"users\": {\n    \"a\": x\n  }\n}", error("JSON syntax error at line 3 column 10")},
        ReadCase{R"({"users": {"a": "\ud800"}})", error("JSON syntax error at line 1 column 24")},
        ReadCase{"{\"users\": {\"a\": \"h\tx\"}}", error("JSON syntax error at line 1 column 19")},
        ReadCase{"{\"users\": {\"a\xff\": \"h\"}}", error("text is not valid UTF-8")}));

}  // namespace
}  // namespace accounts
