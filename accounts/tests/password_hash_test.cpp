#include "accounts/password_hash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/hex.hpp"
#include "testing/child.hpp"

namespace accounts {
namespace {

using vtest::run_python;

TEST(DummyHash, IsARealHashOfTheBuiltInPasswordYetAnUnknownNameIsRefused) {
  const auto params = parse_phc(dummy_hash());
  ASSERT_TRUE(params);
  EXPECT_EQ(params->variant, Argon2Variant::ID);
  EXPECT_EQ(params->version, 19u);
  EXPECT_EQ(params->memory_kib, 19456u);
  EXPECT_EQ(params->iterations, 2u);
  EXPECT_EQ(params->lanes, 1u);
  EXPECT_EQ(params->salt_b64, DUMMY_SALT);
  EXPECT_EQ(&dummy_hash(), &dummy_hash());

  EXPECT_TRUE(verify_password(dummy_hash(), DUMMY_PASSWORD));
  EXPECT_FALSE(verify_password(std::nullopt, DUMMY_PASSWORD));
}

TEST(PasswordHash, Base64IsUnpaddedStandard) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x10, 0x83};
  EXPECT_EQ(b64_encode(std::span(bytes, 0)), "");
  EXPECT_EQ(b64_encode(std::span(bytes, 1)), "+w");
  EXPECT_EQ(b64_encode(std::span(bytes, 2)), "+/8");
  EXPECT_EQ(b64_encode(std::span(bytes, 3)), "+/8A");
  EXPECT_EQ(b64_encode(bytes), "+/8AEIM");
}

TEST(PasswordHash, RefusesASaltThatIsNotCanonicalBase64) {
  for (const char* salt : {"c2FsdHNhbHQ=", "c2FsdHNhbHQ*", "c2FsdHNhbHR", "c2FsdHNhbHQxM"}) {
    EXPECT_EQ(hash_password("password", salt).error(), "salt is not valid Base64") << salt;
  }
  EXPECT_EQ(hash_password("password", "c2FsdA").error(), "Salt is too short");
}

// Our hash checked by Debian's argon2-cffi: it verifies, carries the expected parameters, and is
// byte for byte what the reference implementation makes from the same salt.
TEST(PasswordHash, MatchesPythonArgon2) {
  std::array<std::uint8_t, 16> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xA0 + i * 7);
  const std::string password = "비밀번호-검사-0123";
  const auto ours = hash_password(password, b64_encode(salt));
  ASSERT_TRUE(ours) << ours.error();

  const auto run = run_python(R"(
import sys, argon2
from argon2.low_level import Type, hash_secret
h, pw, salt = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
p = argon2.extract_parameters(h)
print(argon2.PasswordHasher().verify(h, pw))
print(p.type == Type.ID, p.version, p.memory_cost, p.time_cost, p.parallelism, p.salt_len, p.hash_len)
print(hash_secret(pw.encode(), salt, time_cost=2, memory_cost=19456, parallelism=1, hash_len=32, type=Type.ID).decode() == h)
)",
                              {*ours, password, base::to_hex(salt)});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "True\nTrue 19 19456 2 1 16 32\nTrue\n");
  EXPECT_TRUE(verify_password(*ours, password));
}

struct ForeignParams {
  const char* type;
  int version, memory, time, lanes, hash_len, salt_len;
};

// Hashes made by the reference implementation with other settings verify with ours.
TEST(PasswordHash, VerifiesHashesMadeWithOtherParameters) {
  const ForeignParams cases[] = {
      {"ID", 19, 64, 3, 2, 16, 8},  {"I", 19, 32, 1, 1, 32, 16},   {"D", 19, 128, 2, 4, 24, 12},
      {"ID", 16, 64, 1, 1, 32, 16}, {"ID", 19, 512, 1, 8, 64, 32},
  };
  std::vector<std::string> args{"열 글자 넘는 비밀번호"};
  for (const auto& c : cases) {
    args.push_back(
        fmt::format("{} {} {} {} {} {} {}", c.type, c.version, c.memory, c.time, c.lanes, c.hash_len, c.salt_len));
  }
  const auto run = run_python(R"(
import os, sys
from argon2.low_level import Type, hash_secret
pw = sys.argv[1].encode()
for spec in sys.argv[2:]:
    t, v, m, tc, p, hl, sl = spec.split()
    print(hash_secret(pw, os.urandom(int(sl)), time_cost=int(tc), memory_cost=int(m), parallelism=int(p),
                      hash_len=int(hl), type=getattr(Type, t), version=int(v)).decode())
)",
                              args);
  ASSERT_EQ(run.exit_code, 0);
  std::vector<std::string> hashes;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    hashes.push_back(run.out.substr(start, end - start));
  }
  ASSERT_EQ(hashes.size(), std::size(cases));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    SCOPED_TRACE(hashes[i]);
    const auto params = parse_phc(hashes[i]);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->version, static_cast<std::uint32_t>(cases[i].version));
    EXPECT_EQ(params->lanes, static_cast<std::uint32_t>(cases[i].lanes));
    EXPECT_TRUE(verify_password(hashes[i], args[0]));
    EXPECT_FALSE(verify_password(hashes[i], "열 글자 넘는 비밀번호?"));
  }

  // The memory limit applies to foreign hashes exactly at its boundary.
  EXPECT_TRUE(verify_password(hashes[0], args[0], VerifyLimits{64}));
  EXPECT_FALSE(verify_password(hashes[0], args[0], VerifyLimits{63}));
}

TEST(PasswordHash, AbsurdMemoryCostIsRefusedUnchecked) {
  for (const char* m : {"1048577", "4194304", "4294967295"}) {
    const std::string stored = fmt::format("$argon2id$v=19$m={},t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA", m);
    ASSERT_TRUE(parse_phc(stored)) << stored;
    EXPECT_FALSE(verify_password(stored, "password")) << stored;
  }
}

TEST(PasswordHash, StringsThatAreNotPhcAnswerFalse) {
  const std::string valid_shape = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
  ASSERT_TRUE(parse_phc(valid_shape));
  const std::string not_phc[] = {
      "",
      "plain text",
      "$2b$12$abcdefghijklmnopqrstuu5Dmhsh8.RFt0y0pS6UdcpVbUj/ZK2",
      "$argon2x$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2ID$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=08,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=4294967296,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=-8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$t=1,m=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=8,t=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ",
      "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$",
      "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ=$aGFzaGhhc2hoYXNoaGFzaA",
      valid_shape + "$extra",
      valid_shape + " ",
      valid_shape + std::string("\0", 1),
  };
  for (const auto& s : not_phc) {
    EXPECT_FALSE(parse_phc(s)) << s;
    EXPECT_FALSE(verify_password(s, "password")) << s;
  }
  // Well formed, but refused by the library: salt too short, and a hash that does not match.
  EXPECT_FALSE(verify_password("$argon2id$v=19$m=8,t=1,p=1$YQ$aGFzaGhhc2hoYXNoaGFzaA", "password"));
  EXPECT_FALSE(verify_password(valid_shape, "password"));
}

}  // namespace
}  // namespace accounts
