/*
 * Wraps OpenSSL EVP calls for RSA-OAEP with SHA-256 and for base64. Keys are read from PEM through
 * memory BIOs. Every OpenSSL object is owned by a unique_ptr with its free function, so each early
 * return releases it. Failures become text taken from the OpenSSL error queue. rsa_encrypt_base64
 * encrypts and then encodes; RSA_Decoder decodes and then decrypts inside its constructor, keeping
 * the plain text in a Secure_String.
 */
#include "host/framework/rsa.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

namespace corvanta {
namespace {

using PKEY = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKEY_CTX = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BIO_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Only the earliest queued error is reported; the queue is then cleared so a later call does not
// pick up errors left by this one.
std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string s = what;
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  return s;
}

void set_error(std::string* out, const std::string& text) {
  if (out) *out = text;
}

PKEY load_private(std::string_view pem) {
  // The memory BIO reads pem in place, which works because pem outlives bio inside this function.
  BIO_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return PKEY(nullptr, EVP_PKEY_free);
  // On failure this yields an empty PKEY, which callers test before use.
  return PKEY(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

PKEY load_public(std::string_view pem) {
  BIO_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return PKEY(nullptr, EVP_PKEY_free);
  return PKEY(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

// Padding is set first because the OAEP and MGF1 digest setters apply only once OAEP padding is
// selected. All three calls must succeed.
bool set_oaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

bool base64_encode(std::string_view bytes, std::string& text) {
  // Four characters per started 3-byte group, plus the NUL that EVP_EncodeBlock writes. For 5
  // bytes this is 4*((5+2)/3)+1 = 9; the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  text.swap(out);
  return true;
}

bool base64_decode(std::string_view text, std::string& bytes) {
  // Empty text is refused, as is any length that is not a multiple of 4.
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  // EVP_DecodeBlock counts 3 bytes for every group, padded ones included. For "QQ==", n is 3 and
  // pad is 2, so one byte is kept.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // '=' only as trailing padding
  if (text.find('=') < text.size() - pad) return false;
  out.resize(static_cast<size_t>(n) - pad);
  bytes.swap(out);
  return true;
}

RSA_Decoder::RSA_Decoder(const char* cipher, size_t cipher_len, const char* key, size_t key_len,
                         bool base64, int scheme) {
  // The scheme is checked first, so no cipher or key is parsed for a scheme that is not supported.
  if (scheme != SCHEME_OAEP_SHA256) {
    error_ = "unsupported RSA scheme " + std::to_string(scheme);
    return;
  }
  if (!cipher || cipher_len == 0 || !key || key_len == 0) {
    error_ = "empty cipher text or key";
    return;
  }
  std::string raw;
  if (base64) {
    if (!base64_decode(std::string_view(cipher, cipher_len), raw)) {
      error_ = "cipher text is not base64";
      return;
    }
  } else {
    raw.assign(cipher, cipher_len);
  }
  PKEY pkey = load_private(std::string_view(key, key_len));
  if (!pkey) {
    error_ = openssl_error("cannot read the RSA private key");
    return;
  }
  PKEY_CTX ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !set_oaep(ctx.get())) {
    error_ = openssl_error("cannot set up RSA decryption");
    return;
  }
  size_t out_len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  // The first call, with a null output, only asks for the largest possible output (the key size).
  // The second call decrypts and sets out_len to the real length.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in, raw.size()) <= 0) {
    error_ = openssl_error("RSA decryption failed");
    return;
  }
  // The intermediate buffer is a Secure_String, the same kind of storage as plain_.
  json_spirit::Secure_String buf(std::string(out_len, '\0'));
  auto* out = reinterpret_cast<unsigned char*>(const_cast<char*>(buf.data()));
  if (EVP_PKEY_decrypt(ctx.get(), out, &out_len, in, raw.size()) <= 0) {
    error_ = openssl_error("RSA decryption failed");
    return;
  }
  // Only out_len bytes are kept, because the buffer was sized for the largest possible output.
  plain_.assign(buf.data(), out_len);
  // ok_ is set last, so every earlier return leaves the decoder false with error_ filled in.
  ok_ = true;
}

bool rsa_generate_key_pair(int bits, json_spirit::Secure_String& private_pem,
                           std::string& public_pem, std::string* error) {
  PKEY_CTX ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    set_error(error, openssl_error("RSA key generation failed"));
    return false;
  }
  // The unique_ptr takes ownership of the key only after key generation has succeeded.
  PKEY pkey(raw, EVP_PKEY_free);
  // The private PEM goes through a secure-memory BIO, whose buffer comes from OpenSSL's secure
  // heap when one is set up. The public PEM uses a plain memory BIO.
  BIO_ptr priv(BIO_new(BIO_s_secmem()), BIO_free);
  BIO_ptr pub(BIO_new(BIO_s_mem()), BIO_free);
  // With a null cipher, the private key is written unencrypted.
  if (!priv || !pub ||
      !PEM_write_bio_PrivateKey(priv.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_PUBKEY(pub.get(), pkey.get())) {
    set_error(error, openssl_error("cannot write the RSA key pair"));
    return false;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(priv.get(), &data);
  // The private PEM is copied straight into the Secure_String rather than through bio_text, so it
  // never sits in a plain std::string.
  private_pem.assign(data, n > 0 ? static_cast<size_t>(n) : 0);
  public_pem = bio_text(pub.get());
  return true;
}

bool rsa_public_from_private(std::string_view private_pem, std::string& public_pem,
                             std::string* error) {
  PKEY pkey = load_private(private_pem);
  BIO_ptr pub(BIO_new(BIO_s_mem()), BIO_free);
  // A key that cannot be read and a write that fails both report the same message.
  if (!pkey || !pub || !PEM_write_bio_PUBKEY(pub.get(), pkey.get())) {
    set_error(error, openssl_error("cannot read the RSA private key"));
    return false;
  }
  public_pem = bio_text(pub.get());
  return true;
}

bool rsa_encrypt_base64(std::string_view public_pem, std::string_view plain, std::string& cipher,
                        std::string* error) {
  PKEY pkey = load_public(public_pem);
  if (!pkey) {
    set_error(error, openssl_error("cannot read the RSA public key"));
    return false;
  }
  PKEY_CTX ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !set_oaep(ctx.get())) {
    set_error(error, openssl_error("cannot set up RSA encryption"));
    return false;
  }
  size_t out_len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // This sizing call succeeds for any input. The length limit of OAEP (key bytes - 66, so 318 for
  // 384 key bytes) shows up only in the second call.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, plain.size()) <= 0) {
    set_error(error, openssl_error("RSA encryption failed"));
    return false;
  }
  std::vector<unsigned char> out(out_len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in, plain.size()) <= 0) {
    set_error(error, openssl_error("RSA encryption failed (text too long for the key?)"));
    return false;
  }
  // After the call, out_len is the cipher length, which equals the key size in bytes.
  return base64_encode(std::string_view(reinterpret_cast<char*>(out.data()), out_len), cipher);
}

}  // namespace corvanta
