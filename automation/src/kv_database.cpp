#include "kv_database.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include <sqlite3.h>

db_error::db_error() : db_error(errno) {}
db_error::db_error(int err) : std::system_error(err, std::system_category()) {}

namespace {

// How long a write waits for another holder of the file's lock before it fails as busy.
const int BUSY_WAIT_MS = 200;

struct Stmt {
    sqlite3_stmt *s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

void bind_bytes(sqlite3_stmt *s, int index, const std::string &bytes)
{
    // A non-null pointer with length 0 binds an empty blob (a null pointer would bind NULL).
    static const char empty = 0;
    sqlite3_bind_blob(s, index, bytes.empty() ? &empty : bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
}

// The path as the operator finds it: relative paths are taken from the working directory.
std::string full_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

std::string column_bytes(sqlite3_stmt *s, int col)
{
    const void *p = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    return p ? std::string(static_cast<const char *>(p), size_t(n)) : std::string();
}

}  // namespace

KeyValueDatabase &KeyValueDatabase::getInstance(const std::string &name)
{
    static KeyValueDatabase instance(name);
    return instance;
}

KeyValueDatabase::KeyValueDatabase(const std::string &path)
{
    // Create the file ourselves so that it is 0600 from its first byte; the journal files the
    // store makes beside it take the same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw db_error();
    ::close(fd);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::string damaged;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
        // Checked before anything writes: a damaged file fails later writes one by one and
        // loses rules at every start, so the engine refuses it whole and leaves it as it is.
        damaged = damage();
        if (damaged.empty()) {
            rc = sqlite3_exec(db_,
                              "CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID",
                              nullptr, nullptr, nullptr);
        }
    }
    if (!damaged.empty()) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw db_damaged(full_path(path) + " is damaged (" + damaged +
                         "); it is left as it is: move it away to start with an empty store");
    }
    if (rc != SQLITE_OK) {
        int err = sysErrno();
        logger_.error(boost::format("cannot open %1%: %2%") % path % (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
        sqlite3_close(db_);
        db_ = nullptr;
        throw db_error(err);
    }
}

KeyValueDatabase::~KeyValueDatabase()
{
    sqlite3_close(db_);
}

std::string KeyValueDatabase::damage()
{
    // quick_check reads every page and index of the file without writing; it answers one row
    // "ok", or rows naming what is wrong. A file that is no store at all fails its first read.
    Stmt st;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &st.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        const unsigned char *row = sqlite3_column_text(st.s, 0);
        std::string answer = row ? reinterpret_cast<const char *>(row) : "";
        if (answer == "ok") return std::string();
        for (char &c : answer)
            if (c == '\n') c = ' ';  // one log line
        return answer;
    }
    int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return sqlite3_errmsg(db_);
    return std::string();  // not damage: the open's own failure handling reports it
}

int KeyValueDatabase::sysErrno() const
{
    int err = db_ ? sqlite3_system_errno(db_) : 0;
    return err ? err : EIO;
}

int KeyValueDatabase::statusOf(int rc) const
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
        return int(KvStatus::Ok);
    case SQLITE_NOMEM:
        return int(KvStatus::NoMem);
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return int(KvStatus::IoErr);
    default:
        return rc;  // positive: a code the store does not expect
    }
}

int KeyValueDatabase::exec(const char *sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int KeyValueDatabase::failureErrno(int rc) const
{
    return (rc & 0xff) == SQLITE_FULL ? ENOSPC : sysErrno();
}

std::string KeyValueDatabase::reason(int err)
{
    return err == ENOSPC ? "disk full" : std::system_category().message(err);
}

void KeyValueDatabase::failed(FailKind kind, bool unexpected, const std::string &line)
{
    if (failures_[kind]++ != 0) return;
    if (unexpected)
        logger_.error(line);
    else
        logger_.warn(line);
}

void KeyValueDatabase::landed()
{
    unsigned repeats = 0;
    for (unsigned &n : failures_) {
        if (n > 1) repeats += n - 1;
        n = 0;
    }
    if (repeats != 0) logger_.warn(boost::format("a write landed after %1% more failed writes") % repeats);
}

bool KeyValueDatabase::commit()
{
    int rc = exec("COMMIT");
    if (rc == SQLITE_OK) {
        landed();
        return true;
    }
    int err = last_errno_ = failureErrno(rc);
    failed(FailCommit, false,
           (boost::format("unqlite_commit error: unqlite error: %1%, system error: %2%") % statusOf(rc) % err).str());
    exec("ROLLBACK");
    return false;
}

bool KeyValueDatabase::query(const std::string &key, std::string &value)
{
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key = ?1", -1, &st.s, nullptr) != SQLITE_OK) return false;
    bind_bytes(st.s, 1, key);
    if (sqlite3_step(st.s) != SQLITE_ROW) return false;
    value = column_bytes(st.s, 0);
    return true;
}

bool KeyValueDatabase::update(const std::string &key, const std::string &value)
{
    int rc = exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
        Stmt st;
        rc = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)", -1, &st.s, nullptr);
        if (rc == SQLITE_OK) {
            bind_bytes(st.s, 1, key);
            bind_bytes(st.s, 2, value);
            rc = sqlite3_step(st.s);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
    }
    if (rc == SQLITE_OK) return commit();
    int status = statusOf(rc);
    int err = last_errno_ = failureErrno(rc);
    exec("ROLLBACK");
    // A code the store does not expect (a file damaged under the running engine) fails this
    // write only: the caller answers with the failure and the engine goes on serving.
    bool unexpected = !expected(status);
    failed(FailStore, unexpected,
           (boost::format(unexpected ? "unqlite_kv_store unexpected error: unqlite error: %1%, system error: %2%"
                                     : "unqlite_kv_store error: unqlite error: %1%, system error: %2%") %
            status % err)
               .str());
    return false;
}

bool KeyValueDatabase::remove(const std::string &key)
{
    int rc = exec("BEGIN IMMEDIATE");
    bool found = false;
    if (rc == SQLITE_OK) {
        Stmt st;
        rc = sqlite3_prepare_v2(db_, "DELETE FROM kv WHERE key = ?1", -1, &st.s, nullptr);
        if (rc == SQLITE_OK) {
            bind_bytes(st.s, 1, key);
            rc = sqlite3_step(st.s);
            if (rc == SQLITE_DONE) {
                rc = SQLITE_OK;
                found = sqlite3_changes(db_) > 0;
            }
        }
    }
    if (rc == SQLITE_OK) {
        if (found) return commit();
        exec("ROLLBACK");  // nothing was deleted: nothing to commit
        return true;
    }
    int status = statusOf(rc);
    int err = last_errno_ = failureErrno(rc);
    exec("ROLLBACK");
    bool unexpected = !expected(status);
    failed(FailDelete, unexpected,
           (boost::format(unexpected ? "unqlite_kv_delete unexpected error: unqlite error: %1%, system error: %2%"
                                     : "unqlite_kv_delete error: unqlite error: %1%, system error: %2%") %
            status % err)
               .str());
    return false;
}

int KeyValueDatabase::foreach(const std::string &prefix,
                              const std::function<int(const std::string &, const std::string &)> &fn)
{
    Stmt st;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM kv WHERE ?2 = 0 OR substr(key, 1, ?2) = ?1 ORDER BY key",
                           -1, &st.s, nullptr) != SQLITE_OK)
        throw db_error(sysErrno());
    bind_bytes(st.s, 1, prefix);
    sqlite3_bind_int64(st.s, 2, sqlite3_int64(prefix.size()));
    int last = int(KvStatus::Ok);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        std::string key = column_bytes(st.s, 0);
        if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
        last = fn(key, column_bytes(st.s, 1)) == 0 ? int(KvStatus::Ok) : int(KvStatus::Abort);
    }
    if (rc != SQLITE_DONE) throw db_error(sysErrno());
    return last;
}

void KeyValueDatabase::clear()
{
    if (exec("DELETE FROM kv") != SQLITE_OK) throw db_error(sysErrno());
}

namespace util {

int getrandom(void *buffer, size_t size, unsigned flags)
{
    static int fd = -1;
    if (fd < 0) {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
    }
    return int(::read(fd, buffer, size));
}

namespace {
unsigned char nibble(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return 0;
}
}  // namespace

int util_hex_decode(const char *text, size_t length, unsigned char *out)
{
    if (length < 2) return 0;
    size_t count = length / 2;
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return int(count);
}

}  // namespace util
