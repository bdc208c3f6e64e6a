/*
 * Makes, reads and uses the publisher's Ed25519 key through OpenSSL's EVP interface.
 * GenerateKeyPair makes a key, renders its private half as PEM in memory, and writes both files
 * only after checking that neither exists. SignWithKeyFile and PublicKeyOf reload the PEM on each
 * call through ReadPrivateKey, which accepts no key type but Ed25519. PkeyPointer frees each key
 * on every exit, thrown errors included.
 */
#include "signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "network/release_signature.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

PkeyPointer ReadPrivateKey(const fs::path& file) {
  std::FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) throw ToolError("cannot open the private key " + file.string());
  // No password callback is given, so an encrypted PEM fails here and is reported as not an
  // Ed25519 key.
  PkeyPointer key(PEM_read_PrivateKey(stream, nullptr, nullptr, nullptr));
  // Closed before the type check, so the stream is closed on the throwing path too.
  std::fclose(stream);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    throw ToolError(file.string() + " is not an Ed25519 private key (make one with zelk-release keygen)");
  }
  return key;
}

std::string RawPublicKey(EVP_PKEY* key) {
  // The size is passed in as the buffer length and comes back as the count written; the string is
  // trimmed to that count.
  std::string raw(kEd25519PublicKeySize, '\0');
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1) {
    throw ToolError("cannot read the public key");
  }
  raw.resize(size);
  return raw;
}

// Refuses to replace an existing key file.
void CheckAbsent(const fs::path& file) {
  std::error_code error;
  // symlink_status makes a dangling link count as existing, so nothing is written through it.
  if (fs::exists(fs::symlink_status(file, error))) {
    throw ToolError(file.string() + " already exists; refusing to replace a key");
  }
}

}  // namespace

KeyFiles GenerateKeyPair(const fs::path& prefix) {
  // The suffix is appended, not substituted: prefix "keys/a.b" gives "keys/a.b.key" and
  // "keys/a.b.pub".
  KeyFiles files{fs::path(prefix.string() + ".key"), fs::path(prefix.string() + ".pub"), {}};
  EVP_PKEY* generated = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool made = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                    EVP_PKEY_keygen(context, &generated) == 1;
  // Freed before the result is checked, so it is released on failure as well.
  EVP_PKEY_CTX_free(context);
  if (!made) throw ToolError("cannot generate an Ed25519 key");
  const PkeyPointer key(generated);
  files.public_key_base64 = EncodeBase64(RawPublicKey(key.get()));

  // Checked before any file is written, so an existing .pub stops the .key from being written too.
  CheckAbsent(files.private_key);
  CheckAbsent(files.public_key);
  // Written whole or not at all; the private key is 0600 from its creation on.
  BIO* memory = BIO_new(BIO_s_mem());
  const bool rendered =
      memory != nullptr &&
      PEM_write_bio_PrivateKey(memory, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* data = nullptr;
  const long size = rendered ? BIO_get_mem_data(memory, &data) : 0;
  // Copied out before BIO_free, because `data` points into the BIO's memory.
  const std::string pem = rendered ? std::string(data, static_cast<size_t>(size)) : std::string();
  BIO_free(memory);
  if (!rendered) throw ToolError("cannot write " + files.private_key.string());
  WriteToolFile(files.private_key, pem, 0600);
  WriteToolFile(files.public_key, files.public_key_base64 + "\n", 0644);
  return files;
}

std::string SignWithKeyFile(const fs::path& private_key_file, std::string_view message) {
  const PkeyPointer key = ReadPrivateKey(private_key_file);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(kEd25519SignatureSize, '\0');
  size_t size = signature.size();
  const bool signed_ok =
      context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  // Any length other than 64 bytes is treated as a failure, not returned.
  if (!signed_ok || size != kEd25519SignatureSize) throw ToolError("signing failed");
  return signature;
}

std::string PublicKeyOf(const fs::path& private_key_file) {
  return EncodeBase64(RawPublicKey(ReadPrivateKey(private_key_file).get()));
}

std::string Sha256OfFile(const fs::path& file) {
  std::optional<std::string> hex = Sha256HexOfFile(file.string());
  if (!hex) throw ToolError("cannot read " + file.string());
  return *hex;
}
