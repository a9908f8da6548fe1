// A throw-away certificate authority for TLS tests: a CA key and certificate
// made at run time, and server certificates it signs, all written as PEM
// files into a temporary directory that goes away with the object.
//
// Trust it by pointing SSL_CERT_FILE at ca_file(), or SSL_CERT_DIR at
// ca_dir() (see env.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace testsupport::httptest {

class TestCa {
 public:
  struct Cert {
    std::string cert_file;  // PEM certificate (leaf only)
    std::string key_file;   // PEM private key
  };

  static platform::Result<std::unique_ptr<TestCa>> Create();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for the given DNS names and IP addresses.
  platform::Result<Cert> Issue(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ips = {"127.0.0.1"});

  const std::string& ca_file() const { return ca_file_; }
  // A directory holding the CA under its subject hash ("<hash>.0"), the
  // form SSL_CERT_DIR expects.
  const std::string& ca_dir() const { return ca_dir_; }
  const std::string& dir() const { return dir_; }

 private:
  struct Keys;
  TestCa() = default;

  std::string dir_;
  std::string ca_file_;
  std::string ca_dir_;
  std::unique_ptr<Keys> keys_;
  int issued_ = 0;
};

}  // namespace testsupport::httptest
