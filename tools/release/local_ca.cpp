/*
 * Keeps a local certificate authority and a server certificate in the data folder's "tls" folder,
 * reusing the files on disk while they still hold and making new ones when they do not.
 * EnsureLocalTls first reads the CA key and certificate; if either is missing or unreadable, the
 * two do not match, or the CA has expired, it makes a fresh P-256 key and a self-signed ten-year
 * authority and writes both. It then checks the server pair against that CA and the listening
 * address with ServerCertificateFits, and on any failure issues a one-year server certificate
 * signed by the CA. A server certificate signed by an earlier CA fails that check, so it is
 * re-issued whenever the CA is.
 */
#include "local_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// One functor overloaded for both OpenSSL types, so each unique_ptr alias frees its object with
// the matching OpenSSL free call.
struct Deleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Certificate = std::unique_ptr<X509, Deleter>;

// Seconds in a day (86400), used for the validity offsets and for the "usable for another day"
// test.
constexpr long kDay = 24 * 60 * 60;

// Throws rather than returning null, so callers never hold an empty Key from here.
Key NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw ToolError("cannot generate a TLS key");
  return Key(key);
}

// The context names both signer and subject, so value texts such as "hash" and "keyid" can be
// derived from their keys. X509_add_ext stores its own copy, which is why the extension is freed
// right after.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw ToolError("cannot make the certificate extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when issuer is
// null).
Certificate MakeCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                            EVP_PKEY* issuer_key, long days, bool authority,
                            const std::string& alt_names) {
  Certificate certificate(X509_new());
  // Version numbers are zero-based, so 2 means an X.509 v3 certificate, the version that can carry
  // the extensions added below.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  FILE* random = std::fopen("/dev/urandom", "rb");
  if (random == nullptr || std::fread(serial, 1, sizeof serial, random) != sizeof serial) {
    if (random != nullptr) std::fclose(random);
    throw ToolError("cannot read random bytes for a certificate serial");
  }
  std::fclose(random);
  // Clearing the top bit keeps the 16 random bytes a positive DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Valid from a day ago, so a client whose clock runs up to a day behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDay);
  // For example, days 365 puts notAfter 365 × 86400 = 31,536,000 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * kDay);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zelk-release"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // With no issuer the certificate is its own signer: the issuer name becomes its own subject, and
  // the caller passes the certificate's own key as issuer_key.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  // "hash" derives the identifier from the public key, so X509_set_pubkey above must run first.
  AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    // pathlen:0 lets this authority sign end-entity certificates only, not further authorities.
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid" takes the signer's subject key identifier, linking the server certificate to the CA
    // that signed it.
    AddExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(certificate.get(), signer, NID_subject_alt_name, alt_names);
  }
  // X509_sign returns the signature's size, 0 on failure.
  if (X509_sign(certificate.get(), issuer_key, EVP_sha256()) == 0) {
    throw ToolError("cannot sign the certificate " + common_name);
  }
  return certificate;
}

// Written whole or not at all (WriteToolFile), with `mode`; `write` renders
// the PEM text into a memory buffer first.
template <typename Write>
void WritePem(const fs::path& file, unsigned mode, Write write) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr || write(memory) != 1) {
    BIO_free(memory);
    throw ToolError("cannot write " + file.string());
  }
  char* data = nullptr;
  // The buffer is not NUL-terminated, so the string is built with the returned size, and it is
  // copied out before BIO_free releases that memory.
  const long size = BIO_get_mem_data(memory, &data);
  const std::string text(data, static_cast<size_t>(size));
  BIO_free(memory);
  WriteToolFile(file, text, mode);
}

// Null when the file cannot be opened or holds no PEM private key; EnsureLocalTls treats null as
// "make a new one".
Key ReadKey(const fs::path& file) {
  FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return nullptr;
  Key key(PEM_read_PrivateKey(stream, nullptr, nullptr, nullptr));
  std::fclose(stream);
  return key;
}

Certificate ReadCertificate(const fs::path& file) {
  FILE* stream = std::fopen(file.c_str(), "rb");
  if (stream == nullptr) return nullptr;
  Certificate certificate(PEM_read_X509(stream, nullptr, nullptr, nullptr));
  std::fclose(stream);
  return certificate;
}

bool IsIpLiteral(const std::string& address) {
  return address.find_first_not_of("0123456789.") == std::string::npos ||
         address.find(':') != std::string::npos;
}

// Usable for another day, issued by `ca` and naming `address`.
bool ServerCertificateFits(X509* certificate, EVP_PKEY* key, X509* ca, const std::string& address) {
  if (certificate == nullptr || key == nullptr) return false;
  // Already expired.
  if (X509_cmp_time(X509_get0_notAfter(certificate), nullptr) <= 0) return false;
  time_t tomorrow = time(nullptr) + kDay;
  // Expires within the next day: a certificate with 20 hours left is refused and so re-issued.
  if (X509_cmp_time(X509_get0_notAfter(certificate), &tomorrow) <= 0) return false;
  if (X509_check_private_key(certificate, key) != 1) return false;
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  // Verifies the signature with the CA's public key, so a certificate from any other CA fails.
  if (ca_key == nullptr || X509_verify(certificate, ca_key) != 1) return false;
  // The address is matched against the subject alternative names as an IP address or as a host
  // name, per IsIpLiteral.
  return IsIpLiteral(address) ? X509_check_ip_asc(certificate, address.c_str(), 0) == 1
                              : X509_check_host(certificate, address.c_str(), 0, 0, nullptr) == 1;
}

}  // namespace

ServerTls EnsureLocalTls(const fs::path& data_folder, const std::string& address) {
  const fs::path folder = data_folder / "tls";
  fs::create_directories(folder);
  // Owner-only, so the private keys kept here are readable by the data folder's owner alone.
  fs::permissions(folder, static_cast<fs::perms>(0700));
  // Everything here is the data folder's, its owner's only: the certificates too (0600).
  const ServerTls tls{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const fs::path ca_key_file = folder / "ca.key";

  Key ca_key = ReadKey(ca_key_file);
  Certificate ca = ReadCertificate(tls.ca_certificate);
  // The CA is rebuilt when its key or certificate is missing or unparsable, when they do not
  // match, or when it has expired.
  if (!ca_key || !ca || X509_check_private_key(ca.get(), ca_key.get()) != 1 ||
      X509_cmp_time(X509_get0_notAfter(ca.get()), nullptr) <= 0) {
    ca_key = NewKey();
    ca = MakeCertificate(ca_key.get(), "zelk-release local CA", nullptr, ca_key.get(), 3650, true, "");
    // The key is written before its certificate: if the certificate write fails, the next run
    // finds the old certificate with the new key, a mismatch, and makes both again.
    WritePem(ca_key_file, 0600, [&](BIO* stream) {
      return PEM_write_bio_PrivateKey(stream, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    WritePem(tls.ca_certificate, 0600, [&](BIO* stream) { return PEM_write_bio_X509(stream, ca.get()); });
  }

  Key server_key = ReadKey(tls.server_key);
  Certificate server = ReadCertificate(tls.server_certificate);
  if (!ServerCertificateFits(server.get(), server_key.get(), ca.get(), address)) {
    std::string alt_names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    if (address != "127.0.0.1" && address != "::1" && address != "localhost") {
      alt_names += (IsIpLiteral(address) ? ",IP:" : ",DNS:") + address;
    }
    // A fresh key on every re-issue, not the old one reused.
    server_key = NewKey();
    server = MakeCertificate(server_key.get(), "zelk-release server", ca.get(), ca_key.get(), 365,
                             false, alt_names);
    WritePem(tls.server_key, 0600, [&](BIO* stream) {
      return PEM_write_bio_PrivateKey(stream, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    WritePem(tls.server_certificate, 0600,
             [&](BIO* stream) { return PEM_write_bio_X509(stream, server.get()); });
  }
  return tls;
}
