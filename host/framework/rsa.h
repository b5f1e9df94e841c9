// RSA for the agent's secrets.
//
// Cipher text form: base64 (standard alphabet, padded, no line breaks) of
// RSA-OAEP with SHA-256 as the OAEP and MGF1 digest, empty label, for the
// agent's key pair (PEM: PKCS#8 private key, SubjectPublicKeyInfo public key).
// One cipher text carries at most key bytes - 66 bytes of plain text (318
// bytes for the agent's 3072-bit key). Every function is thread-safe.
#pragma once

#include "json/value.h"

#include <string>
#include <string_view>

namespace corvanta {

// Decodes when built. base64: the cipher is the text form above (false: raw
// cipher bytes). scheme: 1 = OAEP with SHA-256, the only one supported.
// Tested as a boolean: true when it holds the plain text (get(), length()).
// The plain text is wiped when the decoder is destroyed.
class RSA_Decoder {
 public:
  static constexpr int SCHEME_OAEP_SHA256 = 1;

  RSA_Decoder(const char* cipher, size_t cipher_len, const char* key, size_t key_len, bool base64,
              int scheme);
  explicit operator bool() const { return ok_; }
  bool convert() const { return ok_; }
  const char* get() const { return plain_.data(); }
  size_t length() const { return plain_.size(); }
  // Why decoding failed (no secret content), empty on success.
  const std::string& error() const { return error_; }

 private:
  json_spirit::Secure_String plain_;
  std::string error_;
  bool ok_ = false;
};

// A new key pair of bits bits; false (and error set) on failure.
bool rsa_generate_key_pair(int bits, json_spirit::Secure_String& private_pem,
                           std::string& public_pem, std::string* error = nullptr);
// The public key of a private key, as PEM.
bool rsa_public_from_private(std::string_view private_pem, std::string& public_pem,
                             std::string* error = nullptr);
// Encrypts plain for the public key into the cipher text form above.
bool rsa_encrypt_base64(std::string_view public_pem, std::string_view plain, std::string& cipher,
                        std::string* error = nullptr);

bool base64_encode(std::string_view bytes, std::string& text);
// Strict: only the standard alphabet, padded; whitespace is not accepted.
bool base64_decode(std::string_view text, std::string& bytes);

}  // namespace corvanta
