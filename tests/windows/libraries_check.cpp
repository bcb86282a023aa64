// Checks that the libraries the Windows build links (SQLCipher on
// libtomcrypt, libsodium) work and agree with the Linux build's. The same
// source builds for Windows (run under Wine) and for Linux (against Debian's
// libraries), so scripts/test-windows can move files both ways.
//
// Every command reads one line from standard input: the database key or the
// password, so that no secret appears on a command line.
//
//   create DB           a keyed database holding table t with one row
//   read DB             prints t's row; fails on a wrong key
//   defaults            prints the engine's cipher_default_kdf_iter and
//                       cipher_default_page_size
//   hash                prints an Argon2id hash of the password
//   verify HASH         succeeds when HASH verifies the password and fails
//                       for the same password with one character added
//   salt [--feed] DB... creates each database in turn (one process), after
//                       feeding SQLCipher's random pool from the system's
//                       generator when --feed is given
//
// Exit status: 0 on success, 1 when a check fails, 2 on a usage error.
#include <sodium.h>
#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#endif

namespace {

// Argon2id at the Linux build's cost: 2 passes over 19 MiB.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 19u * 1024u * 1024u;

int Fail(const std::string& what) {
  std::cerr << "libraries_check: " << what << "\n";
  return 1;
}

// Owns a connection and closes it on every way out.
struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
};

bool Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) std::cerr << "libraries_check: " << (error ? error : "error") << "\n";
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

// The first row's first column of SQL as text, or empty.
std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text) out = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return out;
}

bool Open(Db& db, const std::string& path, int flags, const std::string& key) {
  if (sqlite3_open_v2(path.c_str(), &db.handle, flags, nullptr) != SQLITE_OK) return false;
  return sqlite3_key(db.handle, key.data(), static_cast<int>(key.size())) == SQLITE_OK;
}

// Feeds 32 bytes from the operating system's generator into SQLCipher's
// random pool. It must come after the key and before the first page is
// written: the salt is drawn when the key is first derived.
bool FeedRandom(sqlite3* db) {
  unsigned char bytes[32];
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return false;
  }
#else
  randombytes_buf(bytes, sizeof bytes);
#endif
  std::string hex(2 * sizeof bytes + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, sizeof bytes);
  hex.pop_back();
  return QueryText(db, ("PRAGMA cipher_add_random = \"x'" + hex + "'\"").c_str()) == "0";
}

int Create(const std::string& path, const std::string& key, bool feed) {
  Db db;
  if (!Open(db, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, key)) return Fail("cannot create " + path);
  if (feed && !FeedRandom(db.handle)) return Fail("cannot feed the random pool");
#ifdef _WIN32
  const char* made_on = "made on Windows";
#else
  const char* made_on = "made on Linux";
#endif
  if (!Exec(db.handle, std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                                   "INSERT INTO t (name) VALUES ('") + made_on + "');")) {
    return Fail("cannot write " + path);
  }
  return 0;
}

int Read(const std::string& path, const std::string& key) {
  Db db;
  if (!Open(db, path, SQLITE_OPEN_READONLY, key)) return Fail("cannot open " + path);
  const std::string name = QueryText(db.handle, "SELECT name FROM t WHERE id = 1");
  if (name.empty()) return Fail("cannot read " + path);
  std::cout << name << "\n";
  return 0;
}

int Defaults() {
  Db db;
  if (sqlite3_open(":memory:", &db.handle) != SQLITE_OK) return Fail("cannot open a memory database");
  std::cout << QueryText(db.handle, "PRAGMA cipher_default_kdf_iter") << " "
            << QueryText(db.handle, "PRAGMA cipher_default_page_size") << "\n";
  return 0;
}

int Hash(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("cannot hash");
  }
  std::cout << out << "\n";
  return 0;
}

int Verify(const std::string& hash, const std::string& password) {
  if (hash.rfind("$argon2id$", 0) != 0) return Fail("not an Argon2id hash");
  if (crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) != 0) {
    return Fail("the hash does not verify the password");
  }
  const std::string wrong = password + "x";
  if (crypto_pwhash_str_verify(hash.c_str(), wrong.data(), wrong.size()) == 0) {
    return Fail("the hash verifies a wrong password");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (sodium_init() < 0) return Fail("libsodium did not start");
  if (args.size() == 1 && args[0] == "defaults") return Defaults();
  std::string secret;
  if (args.empty() || !std::getline(std::cin, secret) || secret.empty()) {
    std::cerr << "usage: libraries_check create|read DB | defaults | hash | verify HASH |"
                 " salt [--feed] DB... (the key or password on standard input)\n";
    return 2;
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  const std::string& command = args[0];
  int rc = 2;
  if (command == "create" && args.size() == 2) {
    rc = Create(args[1], secret, false);
  } else if (command == "read" && args.size() == 2) {
    rc = Read(args[1], secret);
  } else if (command == "hash" && args.size() == 1) {
    rc = Hash(secret);
  } else if (command == "verify" && args.size() == 2) {
    rc = Verify(args[1], secret);
  } else if (command == "salt" && args.size() >= 2) {
    const bool feed = args[1] == "--feed";
    rc = 0;
    for (size_t i = feed ? 2 : 1; i < args.size() && rc == 0; ++i) rc = Create(args[i], secret, feed);
  }
  sodium_memzero(secret.data(), secret.size());
  if (rc == 2) std::cerr << "libraries_check: bad arguments\n";
  return rc;
}
