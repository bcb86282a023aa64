#include "platform/engines/postgres_engine.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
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
#include "platform/engines/postgres_placeholders.h"
#include "platform/engines/postgres_system.h"
#include "platform/engines/postgres_uri.h"
#include "platform/process/process.h"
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

void IgnoreNotice(void*, const char*) {}

// ---- statements -------------------------------------------------------------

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
      if (platform::ParseWhole(text, v)) return Value::Integer(v);
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: {
      double v = 0;
      if (platform::ParseWhole(text, v)) return Value::Real(v);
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
  PostgresConnection(PGconn* conn, SessionTarget target, Secrets secrets, bool uri_sets_search_path)
      : conn_(conn),
        owner_pid_(CurrentProcessId()),
        target_(target),
        secrets_(std::move(secrets)),
        uri_sets_search_path_(uri_sets_search_path) {}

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
    // Unqualified table names resolve through the search path: unless the
    // URI names the schema, it is public, whatever the role's or the
    // database's defaults say ("$user" first would let whoever may create a
    // schema of the role's name put a table in front of the real one).
    if (!uri_sets_search_path_) RunSimple("SET search_path = public");
  }

  int64_t Execute(std::string_view sql, const std::vector<Value>& params) override {
    ResultPtr result = Run(sql, params);
    const char* tuples = PQcmdTuples(result.get());
    int64_t count = 0;
    if (tuples != nullptr && *tuples != '\0' && !platform::ParseWhole(std::string_view(tuples), count)) count = 0;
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
    std::string error;
    switch (WaitForSocket(PQsocket(conn_), 0, error)) {
      case SocketWait::kReadable:
        if (!PQconsumeInput(conn_)) return false;
        break;
      case SocketWait::kTimedOut:
        break;
      case SocketWait::kHungUp:
      case SocketWait::kInterrupted:
      case SocketWait::kFailed:
        return false;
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
      std::string error;
      const SocketWait wait = WaitForSocket(PQsocket(conn_), static_cast<int>(left.count()), error);
      if (wait == SocketWait::kFailed) {
        broken_ = true;
        throw Error(kErrFail, "waiting for the PostgreSQL server failed: " + error);
      }
      const bool ready = wait == SocketWait::kReadable || wait == SocketWait::kHungUp;
      if (ready && !PQconsumeInput(conn_)) {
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
  bool uri_sets_search_path_;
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
      if (platform::ParseWhole(std::string_view(option->val), value) && value > 0) {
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

Secrets SecretsOf(const OpenParams& params) {
  if (!HasUriScheme(params.data_source)) {
    throw Error(kErrFail, "a PostgreSQL data source must be a postgresql:// URI");
  }
  Secrets secrets;
  for (std::string& secret : ServerUriSecrets(params.data_source)) {
    secrets.push_back(platform::TakeSecret(std::move(secret)));
  }
  if (!params.password.empty()) secrets.push_back(params.password.Copy());
  return secrets;
}

std::unique_ptr<Connection> Connect(const OpenParams& params, const UriOptions& uri, Secrets secrets) {
  // Nothing is sent to a server that need not prove who it is.
  const std::optional<Transport> transport = TransportOf(params.data_source);
  if (!transport) throw Error(kErrFail, "invalid PostgreSQL URI");  // ReadUriOptions said why already
  if (!params.allow_unverified_server) {
    const std::string problem = TransportProblem(*transport);
    if (!problem.empty()) {
      throw Error(kErrFail, problem + ", or AllowUnverifiedServer = yes in the settings (unsafe)");
    }
  }
  // Nothing of libpq's environment or service files may change where the
  // session goes, whom it trusts or what it reads: every parameter the URI
  // leaves out is pinned, or a variable that would still steer refuses the
  // connection (in a privileged process or the PAM module, every variable
  // that would change it).
  const bool strict = SecureExecution() || params.refuse_environment;
  const std::optional<EnvironmentPins> pins =
      PinEnvironment(params.data_source, !params.password.empty(), strict,
                     [](const char* name) -> const char* { return std::getenv(name); });
  if (!pins) throw Error(kErrFail, "invalid PostgreSQL URI");
  if (!pins->problem.empty()) throw Error(kErrFail, pins->problem);
  // A URI that names no host at all means libpq's default socket directory,
  // which is then named, so that no environment variable can move it.
  const std::string& host = !uri.host.empty() || !uri.hostaddr.empty() ? uri.host : transport->host;
  // The URI (dbname, expanded) first; then the pins for what it leaves out;
  // then what always applies: the password from the settings, the checked
  // transport, the bounded timeout, the encoding and the session target.
  // The application name is only a default. Null values are left out.
  std::vector<const char*> keywords = {"application_name", "dbname"};
  std::vector<const char*> values = {"quenlor", params.data_source.c_str()};
  for (const auto& [keyword, value] : pins->keywords) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  const std::pair<const char*, const char*> always[] = {
      {"password", params.password.empty() ? nullptr : params.password.c_str()},
      {"connect_timeout", uri.connect_timeout.c_str()},
      {"client_encoding", "UTF8"},
      {"host", NullIfEmpty(host)},
      {"hostaddr", NullIfEmpty(uri.hostaddr)},
      {"port", NullIfEmpty(uri.port)},
      {"sslmode", NullIfEmpty(transport->sslmode)},
      {"channel_binding", NullIfEmpty(transport->channel_binding)},
      {"requirepeer", NullIfEmpty(transport->requirepeer)},
      {"target_session_attrs", TargetSessionAttrs(params.target)},
  };
  for (const auto& [keyword, value] : always) {
    if (value == nullptr) continue;
    keywords.push_back(keyword);
    values.push_back(value);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (conn == nullptr) throw Error(kErrFail, "out of memory connecting to PostgreSQL");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = Scrub(PQerrorMessage(conn), secrets);
    PQfinish(conn);
    throw NotSentError(kErrFail, message.empty() ? "cannot connect to the PostgreSQL server" : message);
  }
  auto connection = std::make_unique<PostgresConnection>(conn, params.target, std::move(secrets),
                                                         UriSetsSearchPath(params.data_source));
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

std::vector<std::string> PostgresServers(const OpenParams& params) {
  const Secrets secrets = SecretsOf(params);
  return ReadUriOptions(params.data_source, SessionTarget::kAny, secrets).servers;
}

std::unique_ptr<Connection> OpenPostgresServer(const OpenParams& params, size_t index) {
  Secrets secrets = SecretsOf(params);
  const UriOptions uri =
      ReadUriOptions(params.data_source, SessionTarget::kAny, secrets, static_cast<int>(index));
  OpenParams one = params.Copy();
  one.target = SessionTarget::kAny;
  one.table = nullptr;
  return Connect(one, uri, std::move(secrets));
}

void CreatePostgresTables(const OpenParams& params, const std::vector<std::string>& ddl) {
  std::unique_ptr<Connection> conn = OpenPostgres(params);
  Transaction transaction(*conn);
  conn->Query("SELECT pg_advisory_xact_lock(?)", {Value::Integer(kCreateTableLockKey)});
  for (const std::string& statement : ddl) conn->Execute(statement, {});
  transaction.Commit();
}

}  // namespace quenlor::engines
