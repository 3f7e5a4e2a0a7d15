// KeyValueDatabase: the engine's one persistent store, "db.unqlite" in the working directory.
// Keys and values are byte strings; "rule-<id>" holds a serialized rule, "token-<did>" a LAN
// device's 16 raw token bytes. The file is one SQLite table of key/value pairs, created 0600
// because it holds device tokens; every update and removal is its own committed transaction.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "logger.h"

struct sqlite3;

// The store's error: the system error of the current errno, without further text.
class db_error : public std::system_error {
public:
    db_error();
    explicit db_error(int err);
};

// A store file that is there but damaged: start-up refuses it and leaves it as it is, so what
// it still holds can be saved by hand. what() names the file and the damage.
class db_damaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Status codes of the store, as its log lines and callers know them.
enum class KvStatus : int {
    Ok = 0,
    NoMem = -1,     // out of memory
    IoErr = -2,     // I/O error, disk full, read-only file or directory, store busy
    NotFound = -6,  // no such record
    Abort = -10,    // a walk's function returned non-zero for the last record
};

class KeyValueDatabase {
public:
    // The process-wide store, opened by start-up and handed from there to the parts that keep
    // data in it: the first call opens `name` (and may throw db_error); later calls return the
    // same store whatever name they pass.
    static KeyValueDatabase &getInstance(const std::string &name);

    // Opens or creates the file and reads it whole through the store's own check; throws
    // db_damaged for a damaged file (never written to) and db_error when the open fails.
    explicit KeyValueDatabase(const std::string &path);
    ~KeyValueDatabase();
    KeyValueDatabase(const KeyValueDatabase &) = delete;
    KeyValueDatabase &operator=(const KeyValueDatabase &) = delete;

    // True when the record exists and was read into value; value is untouched otherwise.
    bool query(const std::string &key, std::string &value);
    // Inserts or replaces the record and commits; false (logged, rolled back) on failure, a
    // file damaged while the engine runs included: the caller answers with a failure.
    bool update(const std::string &key, const std::string &value);
    // Deletes the record and commits; true also when there was no such record; false (logged)
    // on failure as for update.
    bool remove(const std::string &key);
    // Calls fn(key, value) for every record whose key begins with prefix, in key order. Returns
    // 0, or KvStatus::Abort when fn returned non-zero for the last matching record; a non-zero
    // result never stops the walk. fn must not write to the store. Throws db_error.
    int foreach(const std::string &prefix, const std::function<int(const std::string &, const std::string &)> &fn);
    // Deletes every record. Throws db_error.
    void clear();
    // The errno of the last write that failed (ENOSPC when the disk is full), 0 before any.
    int lastErrno() const { return last_errno_; }
    // A failure's reason as an answer gives it: "disk full" for ENOSPC, else the system's text.
    static std::string reason(int err);

private:
    // Empty when the whole file reads back sound; else what is wrong with it.
    std::string damage();
    int exec(const char *sql);
    int statusOf(int rc) const;
    bool expected(int status) const { return status == int(KvStatus::NoMem) || status == int(KvStatus::IoErr); }
    int sysErrno() const;
    // The errno a failed result stands for: a full store is ENOSPC whatever the VFS kept.
    int failureErrno(int rc) const;
    bool commit();
    // A failed write of one kind (store, delete, commit) is said once; its repeats are counted
    // until a write lands, whose line gives the count.
    enum FailKind { FailStore, FailDelete, FailCommit, FailKinds };
    void failed(FailKind kind, bool unexpected, const std::string &line);
    void landed();

    Logger logger_{"db"};
    sqlite3 *db_ = nullptr;
    int last_errno_ = 0;
    unsigned failures_[FailKinds] = {};
};

namespace util {

// Fills buffer with size random bytes from /dev/urandom (opened once and kept); returns the
// count read, or -1 when the device cannot be opened or read. flags is not used.
int getrandom(void *buffer, size_t size, unsigned flags);

// Decodes length hexadecimal characters into out (length / 2 bytes; an odd last character is
// ignored, a character that is no hexadecimal digit counts as 0); returns the byte count.
int util_hex_decode(const char *text, size_t length, unsigned char *out);

}  // namespace util
