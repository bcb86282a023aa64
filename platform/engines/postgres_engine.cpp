#include "platform/engines/postgres_engine.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/process/process.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"

namespace quenlor::engines {

using platform::process::CurrentProcessId;

namespace {

// Type identifiers of the server's built-in types that results map from.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// The client waits a little longer than the server's own statement timeout,
// so that a slow statement normally ends with the server's message.
constexpr int kClientDeadlineSeconds = kPostgresStatementTimeoutSeconds + 5;

// Prepared statements kept per connection; beyond this the cache starts over.
constexpr size_t kMaxPreparedStatements = 64;

// Serialises concurrent table creation in one database.
constexpr int64_t kCreateTableLockKey = 0x51554E4C4F52;  // "QUNLOR"

constexpr char kAccountTableSql[] =
    "CREATE TABLE IF NOT EXISTS UcAccount ("
    "xID integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "xName text COLLATE \"C\", "
    "xStr1 text, "
    "xRight integer, "
    "xRight1 text, "
    "xIsUsed integer)";
constexpr char kAccountIndexSql[] =
    "CREATE INDEX IF NOT EXISTS UcAccount_xName ON UcAccount (xName)";

// ---- text conversion --------------------------------------------------------

// UTF-16 to UTF-8. The server stores neither U+0000 nor unpaired surrogates;
// such a text is refused rather than silently cut or altered.
std::string ToUtf8(std::u16string_view text) {
  if (text.find(u'\0') != std::u16string_view::npos) {
    throw Error(kErrFail, "a text value holds the character U+0000, which PostgreSQL cannot store");
  }
  std::string out;
  if (!platform::Utf16ToUtf8Strict(text, out)) {
    throw Error(kErrFail, "a text value holds an unpaired surrogate, which is not valid Unicode");
  }
  return out;
}

// UTF-8 to UTF-16. The server sends valid UTF-8 (client_encoding is UTF8);
// anything else becomes U+FFFD.
std::u16string ToUtf16(std::string_view bytes) { return platform::Utf8ToUtf16(bytes); }

// ---- secrets ----------------------------------------------------------------

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && platform::HexDigitValue(s[i + 1]) >= 0 &&
        platform::HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(platform::HexDigitValue(s[i + 1]) * 16 + platform::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the passwords a data source may carry by itself sit in its text
// (user:password@ and ?password=), as (start, length), in order.
std::vector<std::pair<size_t, size_t>> UriSecretRanges(std::string_view uri) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const std::string_view rest = uri.substr(start);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && at > colon + 1) {
        ranges.emplace_back(start + colon + 1, at - colon - 1);
      }
    }
  }
  const size_t query = uri.find('?');
  if (query != std::string_view::npos) {
    size_t pos = query + 1;
    while (pos <= uri.size()) {
      size_t amp = uri.find('&', pos);
      if (amp == std::string_view::npos) amp = uri.size();
      const std::string_view pair = uri.substr(pos, amp - pos);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && eq + 1 < pair.size() &&
          PercentDecode(pair.substr(0, eq)) == "password") {
        ranges.emplace_back(pos + eq + 1, pair.size() - eq - 1);
      }
      pos = amp + 1;
    }
  }
  return ranges;
}

// Every password a data source may carry by itself, raw and decoded, so
// that no message repeats one.
std::vector<std::string> UriSecrets(std::string_view uri) {
  std::vector<std::string> secrets;
  for (const auto& [start, length] : UriSecretRanges(uri)) {
    const std::string_view raw = uri.substr(start, length);
    secrets.emplace_back(raw);
    std::string decoded = PercentDecode(raw);
    if (decoded != raw) secrets.push_back(std::move(decoded));
  }
  return secrets;
}

// The texts no message may repeat: the password and what the URI carries.
using Secrets = std::vector<platform::Secret>;

// A message of libpq or the server, trimmed, with every secret masked.
std::string Scrub(std::string message, const Secrets& secrets) {
  for (const platform::Secret& secret_text : secrets) {
    const std::string_view secret = secret_text.view();
    if (secret.empty()) continue;
    for (size_t pos = message.find(secret); pos != std::string::npos;
         pos = message.find(secret, pos + 3)) {
      message.replace(pos, secret.size(), "***");
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

void IgnoreNotice(void*, const char*) {}

// ---- statements -------------------------------------------------------------

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The parameter values of one statement in the form libpq takes them.
struct BoundParams {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

BoundParams Bind(const std::vector<Value>& params) {
  BoundParams bound;
  bound.storage.reserve(params.size());
  for (const Value& value : params) {
    std::string text;
    Oid type = 0;
    int format = 0;
    bool is_null = false;
    switch (value.type()) {
      case Value::Type::kNull:
        is_null = true;
        break;
      case Value::Type::kInteger:
        text = std::to_string(value.integer());
        type = kInt8Oid;
        break;
      case Value::Type::kReal: {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.real());
        text.assign(buffer, result.ptr);
        type = kFloat8Oid;
        break;
      }
      case Value::Type::kText:
        // Unknown type: the server types it from its place in the statement.
        text = ToUtf8(value.text());
        break;
      case Value::Type::kBlob:
        text.assign(value.blob().begin(), value.blob().end());
        type = kByteaOid;
        format = 1;
        break;
    }
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
      throw Error(kErrFail, "a parameter value is too large");
    }
    bound.storage.push_back(std::move(text));
    bound.lengths.push_back(static_cast<int>(bound.storage.back().size()));
    bound.formats.push_back(format);
    bound.types.push_back(type);
    bound.values.push_back(nullptr);
    if (is_null) bound.storage.back().clear();
  }
  // Pointers are taken once storage no longer moves.
  for (size_t i = 0; i < params.size(); ++i) {
    if (!params[i].IsNull()) bound.values[i] = bound.storage[i].c_str();
  }
  return bound;
}

bool ParseInteger(std::string_view text, int64_t* out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool ParseReal(std::string_view text, double* out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

Value ReadValue(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return Value();
  const char* data = PQgetvalue(result, row, column);
  const std::string_view text(data, static_cast<size_t>(PQgetlength(result, row, column)));
  switch (PQftype(result, column)) {
    case kBoolOid:
      return Value::Integer(text == "t" ? 1 : 0);
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t v = 0;
      if (ParseInteger(text, &v)) return Value::Integer(v);
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: {
      double v = 0;
      if (ParseReal(text, &v)) return Value::Real(v);
      break;
    }
    case kByteaOid: {
      size_t length = 0;
      unsigned char* bytes =
          PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &length);
      if (bytes == nullptr) throw Error(kErrFail, "out of memory reading a bytea value");
      std::vector<uint8_t> blob(bytes, bytes + length);
      PQfreemem(bytes);
      return Value::Blob(std::move(blob));
    }
    default:
      break;
  }
  return Value::Text(ToUtf16(text));
}

// ---- the connection ---------------------------------------------------------

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(PGconn* conn, SessionTarget target, Secrets secrets)
      : conn_(conn), owner_pid_(CurrentProcessId()), target_(target), secrets_(std::move(secrets)) {}

  ~PostgresConnection() override {
    // In a forked child the session belongs to the parent: closing it here
    // would end the parent's session, so the handle is abandoned.
    if (CurrentProcessId() == owner_pid_) PQfinish(conn_);
  }

  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  void Configure() {
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    if (std::strcmp(pg_encoding_to_char(PQclientEncoding(conn_)), "UTF8") != 0) {
      throw Error(kErrFail, "the server did not accept the client encoding UTF8");
    }
    RunSimple("SET statement_timeout = " + std::to_string(kPostgresStatementTimeoutSeconds * 1000));
  }

  int64_t Execute(std::string_view sql, const std::vector<Value>& params) override {
    ResultPtr result = Run(sql, params);
    const char* tuples = PQcmdTuples(result.get());
    int64_t count = 0;
    if (tuples != nullptr && *tuples != '\0' && !ParseInteger(tuples, &count)) count = 0;
    return count;
  }

  ResultData Query(std::string_view sql, const std::vector<Value>& params) override {
    ResultPtr result = Run(sql, params);
    ResultData data;
    const int columns = PQnfields(result.get());
    const int rows = PQntuples(result.get());
    data.columns.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) data.columns.push_back(ToUtf16(PQfname(result.get(), c)));
    data.rows.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) row.push_back(ReadValue(result.get(), r, c));
      data.rows.push_back(std::move(row));
    }
    return data;
  }

  // Current only in the process that opened it, while the session is up and
  // outside any transaction: a session left inside a transaction would make
  // the next user's statements part of it.
  bool StillCurrent() const override {
    if (CurrentProcessId() != owner_pid_ || broken_) return false;
    if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      return false;
    }
    // A server that ended the session has said so on the socket already.
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready < 0) return false;
    if (ready > 0) {
      if ((fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      if (!PQconsumeInput(conn_)) return false;
    }
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    // A session opened on the primary whose server now reports itself a
    // standby or read-only (a server fenced after a promotion; it reports
    // the change with the result of the session's next statement) would fail
    // every write.
    if (target_ == SessionTarget::kReadWrite) {
      for (const char* parameter : {"in_hot_standby", "default_transaction_read_only"}) {
        const char* value = PQparameterStatus(conn_, parameter);
        if (value != nullptr && std::strcmp(value, "on") == 0) return false;
      }
    }
    return true;
  }

  void Begin() override { RunSimple("BEGIN"); }
  void Commit() override {
    // COMMIT of a failed transaction reports success and rolls back.
    const bool failed = PQtransactionStatus(conn_) == PQTRANS_INERROR;
    RunSimple("COMMIT");
    if (failed) throw Error(kErrFail, "the transaction failed and was rolled back");
  }
  void Rollback() override { RunSimple("ROLLBACK"); }

  // The identity column is GENERATED ALWAYS: explicit values need the
  // override clause.
  std::string InsertKeepingIdSql(std::string_view table, std::string_view columns,
                                 size_t count) const override {
    return "INSERT INTO " + std::string(table) + " (" + std::string(columns) +
           ") OVERRIDING SYSTEM VALUE VALUES (" + Placeholders(count) + ")";
  }

  // Unquoted names are folded to lower case by the server; the column name
  // argument of pg_get_serial_sequence is taken as written, so it is folded
  // here. The sequence only ever moves forward.
  void ContinueIdsAfter(std::string_view table, std::string_view id_column, int64_t largest) override {
    std::u16string column;
    for (char c : id_column) column.push_back(static_cast<char16_t>(platform::AsciiLower(c)));
    const Value table_name = Value::Text(std::u16string(table.begin(), table.end()));
    const Value column_name = Value::Text(column);
    Query("SELECT setval(pg_get_serial_sequence(?, ?), GREATEST(?::bigint, "
          "COALESCE(pg_sequence_last_value(pg_get_serial_sequence(?, ?)::regclass), 1)))",
          {table_name, column_name, Value::Integer(largest), table_name, column_name});
  }

 private:
  void CheckOwner() const {
    if (CurrentProcessId() != owner_pid_) {
      throw Error(kErrFail, "a PostgreSQL connection cannot be used in a forked process");
    }
    if (broken_ || PQstatus(conn_) != CONNECTION_OK) {
      throw NotSentError(kErrFail, "the connection to the PostgreSQL server is lost");
    }
  }

  [[noreturn]] void Fail(const char* message) const {
    throw Error(kErrFail, Scrub(message != nullptr ? message : "unknown PostgreSQL error", secrets_));
  }

  // Waits for the statement sent last and returns its result (the first
  // error if there were several results). Bounded by the client deadline.
  ResultPtr Await() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kClientDeadlineSeconds);
    ResultPtr kept(nullptr, &PQclear);
    for (;;) {
      while (!PQisBusy(conn_)) {
        PGresult* next = PQgetResult(conn_);
        if (next == nullptr) {
          if (kept == nullptr) Fail(PQerrorMessage(conn_));
          return kept;
        }
        const ExecStatusType status = PQresultStatus(next);
        const bool is_error = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                              status == PGRES_NONFATAL_ERROR;
        if (kept == nullptr || (is_error && PQresultStatus(kept.get()) != PGRES_FATAL_ERROR)) {
          kept.reset(next);
        } else {
          PQclear(next);
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        broken_ = true;
        throw Error(kErrFail, "the PostgreSQL server did not answer within " +
                                  std::to_string(kClientDeadlineSeconds) + " seconds");
      }
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        broken_ = true;
        throw Error(kErrFail, std::string("waiting for the PostgreSQL server failed: ") +
                                  std::strerror(errno));
      }
      if (ready > 0 && !PQconsumeInput(conn_)) {
        broken_ = true;
        Fail(PQerrorMessage(conn_));
      }
    }
  }

  void CheckResult(const PGresult* result) const {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      Fail(PQresultErrorMessage(result));
    }
  }

  // A statement without parameters, sent as a simple query.
  void RunSimple(const std::string& sql) {
    CheckOwner();
    if (!PQsendQuery(conn_, sql.c_str())) Fail(PQerrorMessage(conn_));
    ResultPtr result = Await();
    CheckResult(result.get());
  }

  // The prepared statement for this text and these parameter types,
  // preparing it on first use.
  const std::string& Prepare(const std::string& translated, const BoundParams& bound) {
    std::string key = translated;
    key.push_back('\0');
    for (Oid type : bound.types) key += std::to_string(type) + ",";
    auto found = prepared_.find(key);
    if (found != prepared_.end()) return found->second;
    if (prepared_.size() >= kMaxPreparedStatements) {
      RunSimple("DEALLOCATE ALL");
      prepared_.clear();
    }
    std::string name = "quenlor_" + std::to_string(++statements_prepared_);
    if (!PQsendPrepare(conn_, name.c_str(), translated.c_str(), static_cast<int>(bound.types.size()),
                       bound.types.empty() ? nullptr : bound.types.data())) {
      Fail(PQerrorMessage(conn_));
    }
    try {
      ResultPtr result = Await();
      CheckResult(result.get());
    } catch (const Error& e) {
      // Only the preparation went out, which changes nothing: a session lost
      // now never ran the statement itself.
      if (PQstatus(conn_) != CONNECTION_OK) throw NotSentError(e.code(), e.description());
      throw;
    }
    return prepared_.emplace(std::move(key), std::move(name)).first->second;
  }

  ResultPtr Run(std::string_view sql, const std::vector<Value>& params) {
    CheckOwner();
    if (sql.find('\0') != std::string_view::npos) {
      throw Error(kErrFail, "the statement text holds a NUL character");
    }
    size_t count = 0;
    const std::string translated = TranslatePlaceholders(sql, &count);
    if (count != params.size()) {
      throw Error(kErrFail, "the statement has " + std::to_string(count) + " parameters but " +
                                std::to_string(params.size()) + " values were given");
    }
    if (params.empty()) {
      // Statements without parameters may carry their values as literals
      // (DELETE ... WHERE xID = 42); they run unnamed instead of filling the
      // cache. The extended protocol still takes exactly one statement.
      if (!PQsendQueryParams(conn_, translated.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        Fail(PQerrorMessage(conn_));
      }
    } else {
      BoundParams bound = Bind(params);
      const std::string& name = Prepare(translated, bound);
      const int n = static_cast<int>(bound.values.size());
      if (!PQsendQueryPrepared(conn_, name.c_str(), n, bound.values.data(), bound.lengths.data(),
                               bound.formats.data(), 0)) {
        Fail(PQerrorMessage(conn_));
      }
    }
    ResultPtr result = Await();
    CheckResult(result.get());
    return result;
  }

  PGconn* conn_;
  platform::process::ProcessId owner_pid_;
  SessionTarget target_;
  bool broken_ = false;
  Secrets secrets_;
  // Text and parameter types -> name of the prepared statement.
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t statements_prepared_ = 0;
};

// The libpq keyword value for a session target; null leaves the URI's own.
const char* TargetSessionAttrs(SessionTarget target) {
  switch (target) {
    case SessionTarget::kAsUri: return nullptr;
    case SessionTarget::kReadWrite: return "read-write";
    case SessionTarget::kPreferStandby: return "prefer-standby";
    case SessionTarget::kAny: return "any";
  }
  return nullptr;
}

bool HasUriScheme(std::string_view data_source) {
  return data_source.starts_with("postgresql://") || data_source.starts_with("postgres://");
}

// What OpenPostgres takes from the URI before connecting.
struct UriOptions {
  std::string connect_timeout;
  // The host lists (comma-separated, as libpq takes them), rotated for a
  // session that may go to any of several servers; empty: as the URI says.
  std::string host, hostaddr, port;
  // Each server of the URI as host:port, in the URI's order.
  std::vector<std::string> servers;
};

std::vector<std::string> SplitCommas(const char* list) {
  std::vector<std::string> items;
  if (list == nullptr) return items;
  std::string_view rest(list);
  for (;;) {
    const size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

std::string JoinRotated(const std::vector<std::string>& items, size_t first) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += items[(first + i) % items.size()];
  }
  return out;
}

// Successive sessions that may use any of several servers start at the next
// host in turn, so that reads spread over the standbys (libpq tries the
// hosts in the order given and has no load balancing of its own). Each
// process starts its turns at a place of its own (its id), so that many
// client processes do not all begin with the same server.
std::atomic<size_t> g_next_first_host{0};

// The connect timeout: the URI's own, when it is a smaller positive number,
// else the default bound. For a read that may go to a standby, the host
// lists rotated by one more place than the last such session's.
// With only_host >= 0, the lists name that server of the URI alone.
UriOptions ReadUriOptions(std::string_view data_source, SessionTarget target,
                          const Secrets& secrets, int only_host = -1) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(data_source).c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "the PostgreSQL URI cannot be parsed";
    if (error != nullptr) PQfreemem(error);
    throw Error(kErrFail, Scrub("invalid PostgreSQL URI: " + message, secrets));
  }
  int seconds = kPostgresConnectTimeoutSeconds;
  std::vector<std::string> hosts, hostaddrs, ports;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "host") == 0) hosts = SplitCommas(option->val);
    if (std::strcmp(option->keyword, "hostaddr") == 0) hostaddrs = SplitCommas(option->val);
    if (std::strcmp(option->keyword, "port") == 0) ports = SplitCommas(option->val);
    if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr) {
      int value = 0;
      const std::string_view text(option->val);
      const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
      if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && value > 0) {
        seconds = std::min(seconds, value);
      }
    }
  }
  PQconninfoFree(options);
  UriOptions uri;
  uri.connect_timeout = std::to_string(seconds);
  const size_t count = std::max(hosts.size(), hostaddrs.size());
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    std::string name = i < hosts.size() && !hosts[i].empty() ? hosts[i]
                       : i < hostaddrs.size()                 ? hostaddrs[i]
                                                              : std::string("(default host)");
    const std::string port = ports.size() == count && i < ports.size() ? ports[i]
                             : ports.size() == 1                       ? ports[0]
                                                                       : std::string("5432");
    uri.servers.push_back(name + ":" + (port.empty() ? std::string("5432") : port));
  }
  const bool spread = target == SessionTarget::kAny || target == SessionTarget::kPreferStandby;
  if (only_host >= 0 && static_cast<size_t>(only_host) < count) {
    auto pick = [&](const std::vector<std::string>& list) {
      return list.size() == count ? list[static_cast<size_t>(only_host)] : std::string();
    };
    uri.host = pick(hosts);
    uri.hostaddr = pick(hostaddrs);
    uri.port = pick(ports);
  } else if (only_host < 0 && spread && count > 1) {
    const size_t first = (g_next_first_host.fetch_add(1, std::memory_order_relaxed) +
                          static_cast<size_t>(CurrentProcessId())) % count;
    // A list of one (a single port for every host) applies to all as it is.
    auto rotated = [&](const std::vector<std::string>& list) {
      return list.size() == count ? JoinRotated(list, first) : std::string();
    };
    uri.host = rotated(hosts);
    uri.hostaddr = rotated(hostaddrs);
    uri.port = rotated(ports);
  }
  return uri;
}

const char* NullIfEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// ---- who may receive the password ---------------------------------------------

// Where libpq looks for a server's socket when the URI names no host.
constexpr char kDefaultSocketDirectory[] = "/var/run/postgresql";

// What the engine hands to libpq about where to connect and how far the
// server must prove itself: taken from the URI alone (never from libpq's
// environment variables, which a caller of a privileged host controls), and
// passed to libpq explicitly, so that what was checked is what is used.
struct Transport {
  std::string host;             // as given, or the default socket directory
  std::string hostaddr;         // as given; may be empty
  std::string sslmode;          // as given; empty means libpq's "prefer"
  std::string channel_binding;  // as given; empty means libpq's "prefer"
  std::string requirepeer;      // as given; may be empty
};

// Nullopt when libpq cannot read the URI (opening then fails with libpq's
// own message).
std::optional<Transport> TransportOf(std::string_view uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    return std::nullopt;
  }
  Transport t;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "host") t.host = option->val;
    else if (keyword == "hostaddr") t.hostaddr = option->val;
    else if (keyword == "sslmode") t.sslmode = option->val;
    else if (keyword == "channel_binding") t.channel_binding = option->val;
    else if (keyword == "requirepeer") t.requirepeer = option->val;
  }
  PQconninfoFree(options);
  if (t.host.empty() && t.hostaddr.empty()) t.host = kDefaultSocketDirectory;
  return t;
}

// Why a unix-socket directory cannot vouch for the server behind it, or
// empty when only root or this user could have made the socket there.
std::string SocketDirectoryProblem(const std::string& directory) {
  struct stat st {};
  // A directory that is not there now could be made by anyone who may write
  // its parent before the connection is made.
  if (::stat(directory.c_str(), &st) != 0) return std::string("it cannot be looked at: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it is owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "its group or others may write to it";
  return {};
}

// Why the password could reach a server that has not proved who it is, for
// one host of the URI; empty when it cannot.
std::string HostProblem(const Transport& t, std::string_view host, std::string_view hostaddr) {
  const bool tcp = !hostaddr.empty() || (!host.empty() && host.front() != '/' && host.front() != '@');
  if (tcp) {
    const bool verified = t.sslmode == "verify-full" || t.sslmode == "verify-ca";
    if (verified && t.channel_binding == "require") return {};
    const std::string name(hostaddr.empty() ? host : hostaddr);
    return "the server at " + name +
           " would get the password without proving who it is: the URI needs sslmode=verify-full "
           "(with sslrootcert=<CA file>) and channel_binding=require";
  }
  if (!t.requirepeer.empty()) return {};
  const std::string directory(host.empty() ? std::string_view(kDefaultSocketDirectory) : host);
  if (directory.front() == '@') {
    return "the abstract socket " + directory +
           " can be bound by anyone on this machine: the URI needs requirepeer=<server's user>";
  }
  const std::string why = SocketDirectoryProblem(directory);
  if (why.empty()) return {};
  return "the socket directory " + directory + " does not vouch for the server (" + why +
         "): the URI needs requirepeer=<server's user>";
}

std::string TransportProblem(const Transport& t) {
  const std::vector<std::string> hosts = SplitCommas(t.host.c_str());
  const std::vector<std::string> addrs = SplitCommas(t.hostaddr.empty() ? nullptr : t.hostaddr.c_str());
  const size_t n = std::max(hosts.size(), addrs.size());
  for (size_t i = 0; i < n; ++i) {
    // libpq pairs the lists entry by entry (and refuses lists of different
    // lengths, which then fails to open anyway).
    const std::string_view host = i < hosts.size() ? std::string_view(hosts[i]) : std::string_view();
    const std::string_view addr = i < addrs.size() ? std::string_view(addrs[i]) : std::string_view();
    std::string problem = HostProblem(t, host, addr);
    if (!problem.empty()) return problem;
  }
  return {};
}

}  // namespace

std::string TranslatePlaceholders(std::string_view sql, size_t* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  size_t n = 0;
  size_t i = 0;
  auto copy_until = [&](size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {
      // E'...' allows backslash escapes; '' is a quote in every form.
      const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                           (i < 2 || !IsIdentChar(sql[i - 2]));
      size_t j = i + 1;
      while (j < sql.size()) {
        if (escapes && sql[j] == '\\') {
          j += 2;
        } else if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '"') {
          if (j + 1 < sql.size() && sql[j + 1] == '"') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = sql.find('\n', i);
      copy_until(end == std::string_view::npos ? sql.size() : end);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest.
      size_t j = i + 2;
      int depth = 1;
      while (j < sql.size() && depth > 0) {
        if (sql[j] == '/' && j + 1 < sql.size() && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < sql.size() && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copy_until(j);
    } else if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // $tag$ ... $tag$, where the tag is empty or a name not starting with a digit.
      size_t j = i + 1;
      while (j < sql.size() && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
      const bool is_tag = j < sql.size() && sql[j] == '$' &&
                          (j == i + 1 || !(sql[i + 1] >= '0' && sql[i + 1] <= '9'));
      if (is_tag) {
        const std::string_view tag = sql.substr(i, j - i + 1);
        const size_t close = sql.find(tag, j + 1);
        copy_until(close == std::string_view::npos ? sql.size() : close + tag.size());
      } else {
        copy_until(j);
      }
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  *count = n;
  return out;
}

bool ServerUriHoldsPassword(std::string_view uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(uri).c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    // Not a URI libpq reads; judge by its text alone.
    return !UriSecrets(uri).empty();
  }
  bool holds = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr && *option->val != '\0') {
      holds = true;
    }
  }
  PQconninfoFree(options);
  return holds;
}

std::vector<std::string> ServerUriSecrets(std::string_view uri) { return UriSecrets(uri); }

std::string MaskServerUri(std::string_view uri, std::string_view mask) {
  std::string masked;
  size_t done = 0;
  for (const auto& [start, length] : UriSecretRanges(uri)) {
    masked.append(uri.substr(done, start - done));
    masked.append(mask);
    done = start + length;
  }
  masked.append(uri.substr(done));
  return masked;
}

std::string ServerTransportProblem(std::string_view uri) {
  const std::optional<Transport> transport = TransportOf(uri);
  return transport ? TransportProblem(*transport) : std::string();
}

ServerCheck CheckPostgresServer(const OpenParams& params) {
  ServerCheck check;
  if (!platform::LoadSettings().allow_unverified_server) {
    check.detail = ServerTransportProblem(params.data_source);
    if (!check.detail.empty()) {
      check.outcome = ServerCheckOutcome::kUnverifiedServer;
      return check;
    }
  }
  std::unique_ptr<Connection> conn;
  try {
    conn = OpenPostgres(params);
  } catch (const Error& e) {
    check.detail = e.description();
    const std::string& m = check.detail;
    auto says = [&](std::string_view words) { return m.find(words) != std::string::npos; };
    if (says("password authentication failed") || says("no password supplied") ||
        says("authentication failed") || says("role \"") ) {
      check.outcome = ServerCheckOutcome::kLoginRefused;
    } else if (says("database \"") && says("does not exist")) {
      check.outcome = ServerCheckOutcome::kNoDatabase;
    } else if (says("timeout expired")) {
      check.outcome = ServerCheckOutcome::kTimedOut;
    } else if (says("Connection refused") || says("No such file or directory") ||
               says("could not translate host name") || says("Network is unreachable") ||
               says("No route to host")) {
      check.outcome = ServerCheckOutcome::kUnreachable;
    }
    return check;
  }
  try {
    ResultData who = conn->Query(
        "SELECT current_user::text, current_database()::text, current_setting('server_version')", {});
    if (!who.rows.empty() && who.rows[0].size() == 3) {
      check.user = ToUtf8(who.rows[0][0].ToText());
      check.database = ToUtf8(who.rows[0][1].ToText());
      check.server_version = ToUtf8(who.rows[0][2].ToText());
    }
    // Unquoted names fold to lower case, so the table the component's
    // statements reach is ucaccount on the search path.
    ResultData columns = conn->Query(
        "SELECT a.attname::text FROM pg_catalog.pg_attribute a "
        "WHERE a.attrelid = pg_catalog.to_regclass('ucaccount') AND a.attnum > 0 AND NOT a.attisdropped",
        {});
    if (columns.rows.empty()) {
      check.outcome = ServerCheckOutcome::kTableMissing;
      check.detail = "no table UcAccount on the search path";
      return check;
    }
    for (const char* wanted : {"xid", "xname", "xstr1", "xright", "xright1", "xisused"}) {
      bool found = false;
      for (const auto& row : columns.rows) found = found || ToUtf8(row.at(0).ToText()) == wanted;
      if (!found) check.missing_columns.emplace_back(wanted);
    }
    check.outcome = check.missing_columns.empty() ? ServerCheckOutcome::kReady : ServerCheckOutcome::kColumnsMissing;
  } catch (const Error& e) {
    check.outcome = ServerCheckOutcome::kFailed;
    check.detail = e.description();
  }
  return check;
}

namespace {

Secrets SecretsOf(const OpenParams& params) {
  if (!HasUriScheme(params.data_source)) {
    throw Error(kErrFail, "a PostgreSQL data source must be a postgresql:// URI");
  }
  Secrets secrets;
  for (std::string& secret : UriSecrets(params.data_source)) {
    secrets.push_back(platform::TakeSecret(std::move(secret)));
  }
  if (!params.password.empty()) secrets.push_back(params.password.Copy());
  return secrets;
}

std::unique_ptr<Connection> Connect(const OpenParams& params, const UriOptions& uri, Secrets secrets) {
  // Nothing is sent to a server that need not prove who it is.
  const std::optional<Transport> transport = TransportOf(params.data_source);
  if (!transport) throw Error(kErrFail, "invalid PostgreSQL URI");  // ReadUriOptions said why already
  if (!platform::LoadSettings().allow_unverified_server) {
    const std::string problem = TransportProblem(*transport);
    if (!problem.empty()) {
      throw Error(kErrFail, problem + ", or AllowUnverifiedServer = yes in the settings (unsafe)");
    }
  }
  // A URI that names no host at all means libpq's default socket directory,
  // which is then named, so that no environment variable can move it.
  const std::string& host = !uri.host.empty() || !uri.hostaddr.empty() ? uri.host : transport->host;
  // Later keywords override what the URI sets: the password from the
  // settings, the checked transport, the bounded timeout, the encoding and
  // the session target always apply; the application name is only a default.
  const char* keywords[] = {"application_name", "dbname",          "password",    "connect_timeout",
                            "client_encoding",  "host",            "hostaddr",    "port",
                            "sslmode",          "channel_binding", "requirepeer", "target_session_attrs",
                            nullptr};
  const char* values[] = {"quenlor",
                          params.data_source.c_str(),
                          params.password.empty() ? nullptr : params.password.c_str(),
                          uri.connect_timeout.c_str(),
                          "UTF8",
                          NullIfEmpty(host),
                          NullIfEmpty(uri.hostaddr),
                          NullIfEmpty(uri.port),
                          NullIfEmpty(transport->sslmode),
                          NullIfEmpty(transport->channel_binding),
                          NullIfEmpty(transport->requirepeer),
                          TargetSessionAttrs(params.target),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) throw Error(kErrFail, "out of memory connecting to PostgreSQL");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = Scrub(PQerrorMessage(conn), secrets);
    PQfinish(conn);
    throw NotSentError(kErrFail, message.empty() ? "cannot connect to the PostgreSQL server" : message);
  }
  auto connection = std::make_unique<PostgresConnection>(conn, params.target, std::move(secrets));
  try {
    connection->Configure();
  } catch (const NotSentError&) {
    throw;
  } catch (const Error& e) {
    // Setting the session up is part of connecting.
    throw NotSentError(e.code(), e.description());
  }
  return connection;
}

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const OpenParams& params) {
  Secrets secrets = SecretsOf(params);
  const UriOptions uri = ReadUriOptions(params.data_source, params.target, secrets);
  return Connect(params, uri, std::move(secrets));
}

std::vector<HostCheck> CheckPostgresHosts(const OpenParams& params) {
  std::vector<HostCheck> checks;
  const Secrets secrets = SecretsOf(params);
  const UriOptions all = ReadUriOptions(params.data_source, SessionTarget::kAny, secrets);
  for (size_t i = 0; i < all.servers.size(); ++i) {
    HostCheck check;
    check.server = all.servers[i];
    try {
      OpenParams one{.data_source = params.data_source, .password = params.password.Copy(),
                     .target = SessionTarget::kAny};
      Secrets copies;
      for (const platform::Secret& secret : secrets) copies.push_back(secret.Copy());
      auto conn = Connect(one, ReadUriOptions(params.data_source, SessionTarget::kAny, secrets, static_cast<int>(i)),
                          std::move(copies));
      check.reachable = true;
      // Lag: none when the standby has replayed all it received, else the
      // age of the last transaction it replayed.
      const ResultData state = conn->Query(
          "SELECT pg_is_in_recovery()::int, current_setting('synchronous_standby_names'), "
          "current_setting('synchronous_commit'), "
          "CASE WHEN NOT pg_is_in_recovery() THEN NULL "
          "WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0::float8 "
          "ELSE COALESCE(EXTRACT(EPOCH FROM now() - pg_last_xact_replay_timestamp())::float8, -1) END, "
          "CASE WHEN pg_is_in_recovery() THEN 0 ELSE (SELECT count(*) FROM pg_stat_replication) END",
          {});
      const std::vector<Value>& row = state.rows.at(0);
      check.standby = row.at(0).integer() != 0;
      check.synchronous_standby_names = ToUtf8(row.at(1).ToText());
      check.synchronous_commit = ToUtf8(row.at(2).ToText());
      if (!row.at(3).IsNull()) check.lag_seconds = row.at(3).real();
      check.standbys_connected = row.at(4).integer();
    } catch (const Error& e) {
      check.detail = e.description();
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

void CreatePostgresAccountTable(const OpenParams& params) {
  std::unique_ptr<Connection> conn = OpenPostgres(params);
  conn->Begin();
  try {
    conn->Query("SELECT pg_advisory_xact_lock(?)", {Value::Integer(kCreateTableLockKey)});
    conn->Execute(kAccountTableSql, {});
    conn->Execute(kAccountIndexSql, {});
    conn->Commit();
  } catch (...) {
    try {
      conn->Rollback();
    } catch (const Error&) {
      // The original failure is the one worth reporting.
    }
    throw;
  }
}

}  // namespace quenlor::engines
