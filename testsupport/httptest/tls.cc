/*
 * Builds a certificate authority at run time with OpenSSL. Create makes a self-signed P-256 CA and
 * writes it twice: as a PEM file, and under its subject hash in a certificates directory. Issue
 * signs leaf server certificates with the CA key held in Keys. MakeCert builds and signs each
 * certificate, AddExt adds each extension, and WritePem stores one certificate or one key per
 * file, all inside a temporary directory that the destructor deletes.
 */
#include "testsupport/httptest/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quarrystack/image/hash.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testsupport/common/common.h"

namespace testsupport::httptest {

// Not in the anonymous namespace below: TestCa::Keys, which the header
// names, holds them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;
using platform::Unexpected;

Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set so that extension values such as "hash" and "keyid" can be computed
  // from the subject's public key and the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Unexpected(Errorf("openssl: bad extension {}", value));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext keeps its own copy, so the built extension is freed whether or not adding it
  // worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return Unexpected(Errorf("openssl: cannot add extension {}", value));
  return platform::Ok();
}

Result<X509Ptr> MakeCert(EVP_PKEY* key, const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& exts) {
  X509Ptr cert(X509_new());
  if (!cert) return Unexpected(Error::New("openssl: X509_new"));
  // A version value of 2 means an X.509 v3 certificate, which is what carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from an hour ago, which absorbs small clock differences, until seven
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("podwright tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate signs itself: its own subject becomes the issuer name, and
  // extensions see it as their issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Extensions are added after the public key is set, because a subject key identifier of "hash"
  // is derived from that key; the first failing extension returns its error.
  for (const auto& [nid, value] : exts) PW_TRY(AddExt(cert.get(), signer, nid, value));
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Unexpected(Error::New("openssl: X509_sign"));
  return cert;
}

Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Unexpected(Errorf("cannot write {}", path));
  // A non-null cert writes the certificate; otherwise the key is written unencrypted, with no
  // cipher or passphrase.
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) return Unexpected(Errorf("openssl: cannot write {}", path));
  return platform::Ok();
}

}  // namespace

struct TestCa::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

Result<std::unique_ptr<TestCa>> TestCa::Create() {
  std::unique_ptr<TestCa> ca(new TestCa());
  // If a later step fails, ca is destroyed and its destructor removes this directory.
  ca->dir_ = PW_TRY(MakeTempDir("pw-ca-"));
  ca->keys_ = std::make_unique<Keys>();
  ca->keys_->key.reset(EVP_EC_gen("P-256"));
  if (!ca->keys_->key) return Unexpected(Error::New("openssl: key generation failed"));
  // A name of its own for every CA: a certificate store that outlives a test
  // (a wine prefix's ROOT store) may still hold an earlier CA, and a
  // certificate looked up by name must not find that one instead.
  unsigned char id[8];
  if (RAND_bytes(id, sizeof id) != 1) return Unexpected(Error::New("openssl: RAND_bytes"));
  const std::string name =
      "podwright test CA " + quarrystack::image::HexEncode({reinterpret_cast<const char*>(id), sizeof id});
  // Serial 1 belongs to the CA; Issue numbers leaf certificates from 2.
  ca->keys_->cert = PW_TRY(MakeCert(ca->keys_->key.get(), name, 1, nullptr, ca->keys_->key.get(),
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}}));
  ca->ca_file_ = ca->dir_ + "/ca.pem";
  PW_TRY(WritePem(ca->ca_file_, ca->keys_->cert.get(), nullptr));
  ca->ca_dir_ = ca->dir_ + "/certs";
  std::error_code ec;
  std::filesystem::create_directory(ca->ca_dir_, ec);
  if (ec) return Unexpected(Errorf("cannot create {}: {}", ca->ca_dir_, ec.message()));
  char hashed[32];
  // The file name is the subject name hash as eight hex digits plus ".0", so a lookup by hash
  // finds the CA.
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(ca->keys_->cert.get()));
  PW_TRY(WritePem(ca->ca_dir_ + hashed, ca->keys_->cert.get(), nullptr));
  return ca;
}

TestCa::~TestCa() {
  std::error_code ec;
  // dir_ stays empty when Create failed at MakeTempDir, so nothing is removed in that case; errors
  // during removal are ignored.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<TestCa::Cert> TestCa::Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Unexpected(Error::New("openssl: key generation failed"));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // The CN is the first DNS name, else the first IP, else "server"; when both lists are empty no
  // SAN extension is added.
  std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips[0]) : dns_names[0];
  // The count is raised before signing, so a failed Issue still uses up its number; it names the
  // files server1, server2 and so on.
  ++issued_;
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                                   {NID_ext_key_usage, "serverAuth"},
                                                   {NID_authority_key_identifier, "keyid"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  X509Ptr cert = PW_TRY(MakeCert(key.get(), cn, 1 + issued_, keys_->cert.get(), keys_->key.get(), exts));
  Cert out;
  out.cert_file = dir_ + "/server" + std::to_string(issued_) + ".pem";
  out.key_file = dir_ + "/server" + std::to_string(issued_) + ".key";
  PW_TRY(WritePem(out.cert_file, cert.get(), nullptr));
  PW_TRY(WritePem(out.key_file, nullptr, key.get()));
  return out;
}

}  // namespace testsupport::httptest
