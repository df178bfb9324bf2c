// nodhub_warm.cpp: the proof of a client's password against its login's verifier (nodhub_warm.h).
#include "nodhub_warm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/statement.h"
#include "tze/tze_errors.h"
#include "tze/tze_string.h"

namespace {

bool decode64(const std::string& text, std::vector<unsigned char>* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out->assign(text.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  size_t pad = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out->resize(size_t(n) - pad);
  return true;
}

bool plain_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>": the client key the password gives, hashed, must
// be the stored key.
int scram_matches(const std::string& verifier, const std::string& password) {
  const std::string head = "SCRAM-SHA-256$";
  const size_t colon = verifier.find(':', head.size());
  const size_t dollar = verifier.find('$', head.size());
  const size_t colon2 = dollar == std::string::npos ? std::string::npos : verifier.find(':', dollar + 1);
  if (colon == std::string::npos || dollar == std::string::npos || colon2 == std::string::npos || colon > dollar)
    return -1;
  const std::string count = verifier.substr(head.size(), colon - head.size());
  if (count.empty() || count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int iterations = std::atoi(count.c_str());
  std::vector<unsigned char> salt, stored;
  if (iterations < 1 || !decode64(verifier.substr(colon + 1, dollar - colon - 1), &salt) ||
      !decode64(verifier.substr(dollar + 1, colon2 - dollar - 1), &stored) || stored.size() != SHA256_DIGEST_LENGTH)
    return -1;
  unsigned char salted[SHA256_DIGEST_LENGTH], client_key[SHA256_DIGEST_LENGTH], key[SHA256_DIGEST_LENGTH];
  unsigned int key_len = 0;
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()), iterations,
                        EVP_sha256(), sizeof salted, salted) != 1 ||
      HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Client Key"), 10, client_key,
           &key_len) == nullptr ||
      key_len != sizeof client_key || SHA256(client_key, sizeof client_key, key) == nullptr) {
    OPENSSL_cleanse(salted, sizeof salted);
    return -1;
  }
  const int same = CRYPTO_memcmp(key, stored.data(), sizeof key) == 0 ? 1 : 0;
  OPENSSL_cleanse(salted, sizeof salted);
  OPENSSL_cleanse(client_key, sizeof client_key);
  return same;
}

}  // namespace

int nodhub_password_matches(const std::string& verifier, const std::string& password) {
  // The server prepares a password that is not plain ASCII (SASLprep) before it hashes it: such a client is left
  // to the server.
  if (password.empty() || !plain_ascii(password)) return -1;
  // Only SCRAM verifiers are proved here: an md5 hash is as good as the password, and is never read.
  if (verifier.rfind("SCRAM-SHA-256$", 0) == 0) return scram_matches(verifier, password);
  return -1;
}

int nodhub_login_verifier(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                          std::string* verifier) {
  verifier->clear();
  if (admin == nullptr) return -1;
  std::vector<char16_t> wuser(user.size() + 1), wdb(database.size() + 1);
  if (TZS_utf8_to_wstr(wuser.data(), wuser.size(), user.c_str()) != 0 ||
      TZS_utf8_to_wstr(wdb.data(), wdb.size(), database.c_str()) != 0)
    return -2;
  db::Statement st(admin);
  st.few_rows().ends_transaction(true);
  st.prepare(u"SELECT verifier, may_connect::int FROM tze.login_proof(?, ?)");
  st.bind(wuser.data()).bind(wdb.data());
  const int status = st.fetch_one();
  if (status == TZE_FINISHED) return -2;
  if (status != 0) return -1;
  if (st.is_null(1)) return -2;
  if (st.int32(2) != 1) return 0;
  const std::u16string wide = st.text(1);
  std::string text(wide.size() * 3 + 1, '\0');
  if (TZS_wstr_to_utf8(text.data(), text.size(), wide.c_str()) != 0) return -1;
  text.resize(std::strlen(text.c_str()));
  *verifier = std::move(text);
  return 1;
}

std::string nodhub_login_proof_missing(_DB_InstanceRecord* admin) {
  if (admin == nullptr) return "there is no administrator's connection";
  db::Statement st(admin);
  st.few_rows().ends_transaction(true);
  st.prepare(u"SELECT (SELECT r.rolsuper FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_roles r ON r.oid = p.proowner "
             u"WHERE p.oid = f.oid)::int, pg_catalog.has_function_privilege(f.oid, 'EXECUTE')::int "
             u"FROM (SELECT pg_catalog.to_regprocedure('tze.login_proof(text,text)')::oid AS oid) f "
             u"WHERE f.oid IS NOT NULL");
  const int status = st.fetch_one();
  if (status == TZE_FINISHED)
    return "the routine tze.login_proof, which proves a returning client's password, is not installed (a superuser "
           "makes it: tzesetup login-proof)";
  if (status != 0) return "the routine tze.login_proof cannot be looked up (" + std::to_string(status) + ")";
  if (st.is_null(1) || st.int32(1) != 1)
    return "the routine tze.login_proof is not a superuser's (a superuser makes it again: tzesetup login-proof)";
  if (st.int32(2) != 1) return "the administrator may not run the routine tze.login_proof (it is granted to tze)";
  return "";
}
