// nodhub_warm.cpp: the proof of a client's password through its login's SCRAM salt and stored key (nodhub_warm.h).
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

// Refuses empty text and any length that is not a multiple of four, so the index two from the end
// used for the padding is always within the text.
bool decode64(const std::string& text, std::vector<unsigned char>* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out->assign(text.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts three bytes for every four characters and turns padding into zero
  // bytes, which would otherwise become part of the salt. "QUI=" decodes to 3 with one "=", so 2
  // bytes stay.
  size_t pad = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out->resize(size_t(n) - pad);
  return true;
}

// The loop variable is unsigned because a signed char would hold bytes from 0x80 up as negative
// numbers, and the comparison would miss them.
bool plain_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string encode64(const unsigned char* data, size_t n) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: a 32-byte key needs 44 + 1. The resize below drops that NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
  out.resize(len > 0 ? size_t(len) : 0);
  return out;
}

// Widens byte by byte without decoding UTF-8, so it suits only ASCII text such as a base64 key.
std::u16string wide_ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The texts the routines take, as the layer binds them; false when one cannot be carried.
bool wide_names(const std::string& user, const std::string& database, std::vector<char16_t>* wuser,
                std::vector<char16_t>* wdb) {
  // UTF-16 never needs more units than UTF-8 has bytes (a two-byte letter takes one unit, a
  // four-byte character two), so the byte count plus a terminator is enough.
  wuser->assign(user.size() + 1, 0);
  wdb->assign(database.size() + 1, 0);
  return TZS_utf8_to_wstr(wuser->data(), wuser->size(), user.c_str()) == 0 &&
         TZS_utf8_to_wstr(wdb->data(), wdb->size(), database.c_str()) == 0;
}

}  // namespace

int nodhub_stored_key(const NodhubLoginSalt& salt, const std::string& password, std::string* stored_key) {
  // Cleared first, so that a caller's old value cannot pass for a key after a failure.
  stored_key->clear();
  // The server prepares a password that is not plain ASCII (SASLprep) before it hashes it: such a client is left
  // to the server.
  if (password.empty() || !plain_ascii(password)) return -1;
  std::vector<unsigned char> raw_salt;
  if (salt.iterations < 1 || !decode64(salt.salt, &raw_salt) || raw_salt.empty()) return -1;
  // StoredKey = H(HMAC(SaltedPassword, "Client Key")), SaltedPassword = PBKDF2-HMAC-SHA-256(password, salt, i).
  unsigned char salted[SHA256_DIGEST_LENGTH], client_key[SHA256_DIGEST_LENGTH], key[SHA256_DIGEST_LENGTH];
  unsigned int key_len = 0;
  // The chain stops at the first step that fails, so no step hashes the unset output of an earlier
  // one. The 10 is the length of "Client Key" without its NUL.
  const bool made =
      PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), raw_salt.data(), int(raw_salt.size()), salt.iterations,
                        EVP_sha256(), sizeof salted, salted) == 1 &&
      HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>("Client Key"), 10, client_key,
           &key_len) != nullptr &&
      key_len == sizeof client_key && SHA256(client_key, sizeof client_key, key) != nullptr;
  if (made) *stored_key = encode64(key, sizeof key);
  // Wiped on success and failure alike; OPENSSL_cleanse is used because a plain memset of buffers
  // about to go out of scope may be optimised away.
  OPENSSL_cleanse(salted, sizeof salted);
  OPENSSL_cleanse(client_key, sizeof client_key);
  OPENSSL_cleanse(key, sizeof key);
  return made ? 0 : -1;
}

int nodhub_login_salt(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                      NodhubLoginSalt* salt) {
  *salt = NodhubLoginSalt{};
  if (admin == nullptr) return -1;
  std::vector<char16_t> wuser, wdb;
  if (!wide_names(user, database, &wuser, &wdb)) return -2;
  db::Statement st(admin);
  st.few_rows().ends_transaction(true);
  st.prepare(u"SELECT iterations, salt, may_connect::int FROM tze.login_proof(?, ?)");
  st.bind(wuser.data()).bind(wdb.data());
  const int status = st.fetch_one();
  // No row is an answer, not a failure, so it must be told apart before the general status test,
  // which would report -1.
  if (status == TZE_FINISHED) return -2;
  if (status != 0) return -1;
  if (st.is_null(1) || st.is_null(2)) return -2;
  // *salt is still in its default state here, so a refused login hands out no salt.
  if (st.int32(3) != 1) return 0;
  const std::u16string wide = st.text(2);
  for (char16_t c : wide) {
    // Checked before narrowing, which would drop the high byte: 0x0141 would turn into 0x41, a
    // valid base64 "A".
    if (c >= 0x80) return -2;
    salt->salt.push_back(char(c));
  }
  salt->iterations = st.int32(1);
  return salt->iterations > 0 && !salt->salt.empty() ? 1 : -2;
}

int nodhub_login_key_matches(_DB_InstanceRecord* admin, const std::string& user, const std::string& database,
                             const std::string& stored_key) {
  if (admin == nullptr) return -1;
  std::vector<char16_t> wuser, wdb;
  if (!wide_names(user, database, &wuser, &wdb)) return -1;
  std::u16string key = wide_ascii(stored_key);
  db::Statement st(admin);
  st.few_rows().ends_transaction(true);
  st.prepare(u"SELECT tze.login_proof_check(?, ?, ?)::int");
  st.bind(wuser.data()).bind(wdb.data()).bind(key.c_str());
  const int status = st.fetch_one();
  // A null answer counts as no match. The result is taken before the wipe, and the wipe comes
  // before either return, so the wide copy of the key is cleared on the error path too.
  const int matches = status == 0 && !st.is_null(1) && st.int32(1) == 1 ? 1 : 0;
  explicit_bzero(key.data(), key.size() * sizeof(char16_t));
  if (status != 0) return -1;
  return matches;
}

std::string nodhub_login_proof_missing(_DB_InstanceRecord* admin) {
  if (admin == nullptr) return "there is no administrator's connection";
  db::Statement st(admin);
  st.few_rows().ends_transaction(true);
  // An earlier release's tze.login_proof (which answered whole verifiers, with no check routine) is not the form.
  st.prepare(u"SELECT (SELECT pg_catalog.bool_and(r.rolsuper) FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_roles r "
             u"ON r.oid = p.proowner WHERE p.oid IN (f.proof, f.checks))::int, "
             u"(pg_catalog.has_function_privilege(f.proof, 'EXECUTE') AND "
             u"pg_catalog.has_function_privilege(f.checks, 'EXECUTE'))::int "
             u"FROM (SELECT pg_catalog.to_regprocedure('tze.login_proof(text,text)')::oid AS proof, "
             u"pg_catalog.to_regprocedure('tze.login_proof_check(text,text,text)')::oid AS checks) f "
             u"WHERE f.checks IS NOT NULL AND EXISTS (SELECT 1 FROM pg_catalog.pg_proc p WHERE p.oid = f.proof "
             u"AND 'salt' = ANY (p.proargnames))");
  const int status = st.fetch_one();
  // to_regprocedure gives null for an unknown routine instead of an error, and the WHERE clause
  // then drops the only row.
  if (status == TZE_FINISHED)
    return "the routines tze.login_proof and tze.login_proof_check, which prove a returning client's password, are "
           "not installed in this release's form (a superuser makes them: tzesetup login-proof)";
  if (status != 0) return "the routines tze.login_proof and tze.login_proof_check cannot be looked up (" +
                          std::to_string(status) + ")";
  // bool_and covers the owners of both routines, so one ordinary owner is enough to refuse.
  if (st.is_null(1) || st.int32(1) != 1)
    return "the routines tze.login_proof and tze.login_proof_check are not a superuser's (a superuser makes them "
           "again: tzesetup login-proof)";
  if (st.int32(2) != 1)
    return "the administrator may not run the routines tze.login_proof and tze.login_proof_check (they are granted "
           "to tze)";
  return "";
}
