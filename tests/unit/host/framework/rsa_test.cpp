#include "host/framework/rsa.h"
#include "host/framework/host_manager.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using corvanta::RSA_Decoder;

namespace {

struct Key_Pair {
  json_spirit::Secure_String prv;
  std::string pub;
};

const Key_Pair& keys() {
  static Key_Pair* k = [] {
    auto* p = new Key_Pair;
    std::string error;
    EXPECT_TRUE(corvanta::rsa_generate_key_pair(2048, p->prv, p->pub, &error)) << error;
    return p;
  }();
  return *k;
}

}  // namespace

TEST(RSA, WhatTheCommandLineEncryptsTheDecoderReads) {
  const Key_Pair& k = keys();
  for (std::string plain : {std::string("p"), std::string("pässwörd with spaces"),
                            std::string(190, 'x'), std::string("a\0b", 3)}) {
    std::string cipher, error;
    ASSERT_TRUE(corvanta::rsa_encrypt_base64(k.pub, plain, cipher, &error)) << error;
    EXPECT_EQ(cipher.find('\n'), std::string::npos);
    RSA_Decoder d(cipher.data(), cipher.size(), k.prv.data(), k.prv.size(), true, 1);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(std::string(d.get(), d.length()), plain);
  }
}

TEST(RSA, RefusesWhatItCannotDecode) {
  const Key_Pair& k = keys();
  std::string cipher;
  ASSERT_TRUE(corvanta::rsa_encrypt_base64(k.pub, "secret", cipher));
  std::string tampered = cipher;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  Key_Pair other;
  ASSERT_TRUE(corvanta::rsa_generate_key_pair(2048, other.prv, other.pub));
  struct Case {
    const char* what;
    std::string text, key;
    int scheme;
  } cases[] = {
      {"plain text, not base64", "secret", k.prv.str(), 1},
      {"tampered cipher", tampered, k.prv.str(), 1},
      {"another agent's key", cipher, other.prv.str(), 1},
      {"not a key", cipher, "-----BEGIN PRIVATE KEY-----\nxx\n", 1},
      {"unknown scheme", cipher, k.prv.str(), 2},
      {"empty", "", k.prv.str(), 1},
  };
  for (auto& c : cases) {
    RSA_Decoder d(c.text.data(), c.text.size(), c.key.data(), c.key.size(), true, c.scheme);
    EXPECT_FALSE(d) << c.what;
    EXPECT_FALSE(d.convert()) << c.what;
    EXPECT_FALSE(d.error().empty()) << c.what;
  }
  // Text longer than the key can carry is refused, not cut.
  std::string out;
  EXPECT_FALSE(corvanta::rsa_encrypt_base64(k.pub, std::string(300, 'x'), out));
}

TEST(RSA, Base64IsStrict) {
  std::string bytes;
  EXPECT_TRUE(corvanta::base64_decode("YWJj", bytes));
  EXPECT_EQ(bytes, "abc");
  EXPECT_TRUE(corvanta::base64_decode("YQ==", bytes));
  EXPECT_EQ(bytes, "a");
  for (const char* bad : {"YWJ", "YW=j", "YW\nJj", "Y!Jj", ""})
    EXPECT_FALSE(corvanta::base64_decode(bad, bytes)) << bad;
}

TEST(HostManager, MakesTheKeyPairOnceWithMode0600) {
  Test_Root root;
  auto* hm = corvanta::Host_Manager::instance();
  hm->reset();
  ASSERT_TRUE(hm->ensure_rsa_key(2048));
  struct stat st;
  ASSERT_EQ(stat(corvanta::Host_Manager::private_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json_spirit::Secure_String first = hm->rsa_prvkey();
  ASSERT_FALSE(first.empty());
  hm->reset();
  ASSERT_TRUE(hm->ensure_rsa_key(2048));  // kept, not replaced
  EXPECT_EQ(hm->rsa_prvkey(), first);
  std::string pub, cipher;
  ASSERT_TRUE(hm->rsa_pubkey(pub));
  ASSERT_TRUE(corvanta::rsa_encrypt_base64(pub, "pw", cipher));
  RSA_Decoder d(cipher.data(), cipher.size(), first.data(), first.size(), true, 1);
  ASSERT_TRUE(d);
  hm->reset();
}
