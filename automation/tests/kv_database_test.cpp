// The key-value store on a real file: replace, missing-key removal, the prefix walk in key order,
// clear, the file's mode, a store that cannot write, a damaged file at the open and under the
// open store; and the byte utilities.
#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kv_database.h"

namespace {

// Scratch folder for one test. Declare it before any database inside it: locals are destroyed in
// reverse order, so the store is closed before the folder is removed.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/kvtest-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { system(("rm -rf " + path).c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

using Records = std::vector<std::pair<std::string, std::string>>;

// Collects the records in the order the walk delivers them. The callback stores the record first
// and then returns 1 for rule-20, which lets a test see how a non-zero return shows in the status.
Records walk(KeyValueDatabase &db, const std::string &prefix, int *status = nullptr)
{
    Records seen;
    int rc = db.foreach(prefix, [&](const std::string &k, const std::string &v) {
        seen.emplace_back(k, v);
        return k == "rule-20" ? 1 : 0;
    });
    if (status) *status = rc;
    return seen;
}

TEST(KeyValueDatabase, UpdateQueryRemoveWalkAndClear)
{
    TempDir dir;
    KeyValueDatabase db(dir.file("db.unqlite"));
    struct stat st;
    ASSERT_EQ(stat(dir.file("db.unqlite").c_str(), &st), 0);
    // The mask strips the file type bits, leaving owner read and write and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string value = "untouched";
    EXPECT_FALSE(db.query("rule-1", value));
    // A miss must leave the caller's string alone, so a default put there beforehand survives.
    EXPECT_EQ(value, "untouched");

    // The explicit length is needed because the first byte is zero; a plain literal would give an
    // empty string and the test would miss values cut at a NUL.
    const std::string token("\x00\x01\xfe\xff", 4);
    EXPECT_TRUE(db.update("rule-20", "b"));
    EXPECT_TRUE(db.update("token-7", token));
    EXPECT_TRUE(db.update("rule-1", "a"));
    EXPECT_TRUE(db.update("rule-1", "a2"));  // replaces
    EXPECT_TRUE(db.update("rule-", ""));     // empty value, key equal to the prefix
    EXPECT_TRUE(db.query("rule-1", value));
    EXPECT_EQ(value, "a2");
    EXPECT_TRUE(db.query("token-7", value));
    EXPECT_EQ(value, token);

    int status = -99;
    EXPECT_EQ(walk(db, "rule-", &status), (Records{{"rule-", ""}, {"rule-1", "a2"}, {"rule-20", "b"}}));
    EXPECT_EQ(status, int(KvStatus::Abort));  // the function returned 1 for the last record
    // rule-20 does not begin with "rule-1", so one record matches and the callback never returns
    // 1.
    EXPECT_EQ(walk(db, "rule-1", &status), (Records{{"rule-1", "a2"}}));
    EXPECT_EQ(status, int(KvStatus::Ok));
    // Keys in order are rule-, rule-1, rule-20 and token-7. token-7 is still counted, so returning
    // 1 at rule-20 marks the status but does not end the walk.
    EXPECT_EQ(walk(db, "").size(), 4u);
    EXPECT_EQ(walk(db, "ip-").size(), 0u);
    // A prefix longer than the nearest stored key must match nothing.
    EXPECT_EQ(walk(db, "rule-1x").size(), 0u);

    // Removing a key that is absent counts as success.
    EXPECT_TRUE(db.remove("never-stored"));
    EXPECT_TRUE(db.remove("rule-20"));
    EXPECT_FALSE(db.query("rule-20", value));
    EXPECT_EQ(walk(db, "").size(), 3u);

    db.clear();
    EXPECT_EQ(walk(db, "").size(), 0u);
    // Clearing empties the store but leaves it open for further writes.
    EXPECT_TRUE(db.update("rule-3", "c"));
}

TEST(KeyValueDatabase, RecordsOutliveTheHandle)
{
    TempDir dir;
    {
        // The inner scope closes this handle before the second one opens the same file.
        KeyValueDatabase db(dir.file("db.unqlite"));
        ASSERT_TRUE(db.update("token-1", "0123456789abcdef"));
    }
    KeyValueDatabase again(dir.file("db.unqlite"));
    std::string value;
    EXPECT_TRUE(again.query("token-1", value));
    EXPECT_EQ(value, "0123456789abcdef");
}

TEST(KeyValueDatabase, FirstInstanceNameHolds)
{
    TempDir dir;
    // The instance names are relative, so the working directory decides where the files appear.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    KeyValueDatabase &a = KeyValueDatabase::getInstance("a.db");
    KeyValueDatabase &b = KeyValueDatabase::getInstance("b.db");
    // The second call returns the existing object and ignores its name, which is why b.db is never
    // made.
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(access("a.db", F_OK), 0);
    EXPECT_NE(access("b.db", F_OK), 0);
    // Leaves the folder before the TempDir destructor removes it; the working directory belongs to
    // the whole process.
    ASSERT_EQ(chdir("/"), 0);
}

// Appends until read returns 0 or fails. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, size_t(n));
    if (fd >= 0) close(fd);
    return bytes;
}

// Overwrites in place: without O_TRUNC the bytes outside the range stay, so damage can be limited
// to one part of an existing file.
void write_junk(const std::string &path, off_t at, size_t length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    std::string junk(length, 'j');
    EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), at), ssize_t(junk.size()));
    close(fd);
}

TEST(KeyValueDatabase, NotAStoreFileIsRefusedAsDamagedAndLeftAsItIs)
{
    TempDir dir;
    const std::string path = dir.file("db.unqlite");
    write_junk(path, 0, 4096);
    const std::string before = read_file(path);
    try {
        KeyValueDatabase db(path);
        FAIL() << "opened";
    } catch (const db_damaged &e) {
        EXPECT_EQ(std::string(e.what()), path + " is damaged (file is not a database); it is left as it is: move "
                                                   "it away to start with an empty store");
    }
    // The refused open must not have repaired, truncated or rewritten anything.
    EXPECT_EQ(read_file(path), before);
}

TEST(KeyValueDatabase, WritesToAFileDamagedWhileOpenFailWithoutEndingTheProcess)
{
    TempDir dir;
    const std::string path = dir.file("db.unqlite");
    KeyValueDatabase db(path);
    ASSERT_TRUE(db.update("rule-1", "a"));
    // Damages the first 100 bytes behind the back of the open handle; the next write has to notice
    // it.
    write_junk(path, 0, 100);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db.update("rule-2", "b"));
    EXPECT_FALSE(db.remove("rule-1"));
    std::string log = testing::internal::GetCapturedStdout();
    // Damage is logged at level error, whereas the read-only folder in a later test gives a warn
    // line.
    EXPECT_NE(log.find("error db: unqlite_kv_store unexpected error: unqlite error: 26, system error: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("error db: unqlite_kv_delete unexpected error: unqlite error: 26, system error: "),
              std::string::npos)
        << log;
}

// Without the capability that lets root write anywhere, so directory modes count.
void drop_dac_override()
{
    // Version 3 of this interface passes the sets as two 32-bit halves, hence the array of two.
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) return;
    // cap / 32 picks the half and cap % 32 the bit: CAP_DAC_OVERRIDE is 1, so bit 1 of data[0] is
    // cleared. The effective set is the one the kernel consults on file access.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    syscall(SYS_capset, &hdr, data);
}

// In a child: it drops a capability for good.
template <class Fn>
int in_child(Fn fn)
{
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        drop_dac_override();
        // _exit skips exit handlers and static destructors, which belong to the parent's test run.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus its number, such as 111 for signal 11, clear of
    // the step codes 10 to 19 used below.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(KeyValueDatabase, ReadOnlyDirectoryFailsWritesWithoutEndingTheProcess)
{
    TempDir dir;
    {
        KeyValueDatabase db(dir.file("db.unqlite"));
        ASSERT_TRUE(db.update("rule-1", "kept"));
    }
    // Read and search remain, but no file can be created in the folder. The store file itself
    // keeps its own mode.
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    // Beside the folder, not in it, since the folder is closed to new files; it therefore needs
    // its own unlink.
    std::string log = dir.path + ".log";
    // Test assertions made in the child would not reach the parent, so each step returns a code of
    // its own and 0 means that the whole sequence held.
    int rc = in_child([&] {
        if (!freopen(log.c_str(), "w", stdout)) return 10;
        // A new store cannot be made in the directory.
        try {
            KeyValueDatabase fresh(dir.file("other.unqlite"));
            return 11;
        } catch (const db_error &) {
        }
        KeyValueDatabase db(dir.file("db.unqlite"));
        std::string v;
        if (!db.query("rule-1", v) || v != "kept") return 12;
        if (db.update("rule-2", "x")) return 13;   // no journal can be made beside the file
        if (db.remove("rule-1")) return 14;
        if (!db.query("rule-1", v) || v != "kept") return 15;  // the old record stays
        if (db.query("rule-2", v)) return 16;
        if (db.update("rule-3", "x")) return 17;  // a repeat: counted, not said again
        // Needs no capability, as the child still owns the folder. The same open handle must then
        // write again without being reopened.
        if (chmod(dir.path.c_str(), 0700) != 0) return 18;
        if (!db.update("rule-2", "x")) return 19;
        return 0;
    });
    // Restored here as well, in case the child stopped before its own chmod; otherwise the folder
    // could not be emptied.
    chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(rc, 0);
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    unlink(log.c_str());
    EXPECT_NE(std::string(buf).find("warn db: unqlite_kv_store error: unqlite error: -2, system error: "),
              std::string::npos)
        << buf;
    EXPECT_NE(std::string(buf).find("warn db: unqlite_kv_delete error: unqlite error: -2, system error: "),
              std::string::npos)
        << buf;
    std::string text(buf);
    // First and last occurrence at the same place means that the message appears once, though two
    // updates failed.
    EXPECT_EQ(text.find("unqlite_kv_store error"), text.rfind("unqlite_kv_store error")) << buf;
    // Three writes failed: the first update and the remove were logged, the update of rule-3 was
    // merely counted, which leaves 1.
    EXPECT_NE(text.find("warn db: a write landed after 1 more failed writes"), std::string::npos) << buf;
}

TEST(ByteUtilities, HexDecode)
{
    // Digits are taken in pairs and a trailing odd one is dropped: "abc" gives one byte and "7"
    // none. A character that is not a hex digit counts as 0, so "g1" gives 0x01 and "zz" gives
    // 0x00 instead of an error.
    struct Case {
        const char *text;
        size_t length;
        std::string bytes;
    } cases[] = {
        {"0aFf", 4, std::string("\x0a\xff", 2)},
        {"abc", 3, "\xab"},
        {"zz", 2, std::string("\x00", 1)},
        {"g1", 2, "\x01"},
        {"7", 1, ""},
        {"", 0, ""},
        {"00112233445566778899AABBCCDDEEFF", 32,
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
    };
    for (auto &c : cases) {
        unsigned char out[32];
        // A filler that no expected result contains, so a byte written past the returned count is
        // visible.
        memset(out, 0x5a, sizeof out);
        int n = util::util_hex_decode(c.text, c.length, out);
        EXPECT_EQ(n, int(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(n)), c.bytes) << c.text;
        EXPECT_EQ(out[n], 0x5a) << c.text;  // nothing beyond the count
    }
}

// Looks through descriptors 0 to 1023 of this process by their /proc links. readlink adds no
// terminator, so the target is zeroed and one byte is held back.
int urandom_descriptors()
{
    int count = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[256] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == "/dev/urandom") count++;
    }
    return count;
}

TEST(ByteUtilities, RandomBytesFromOneKeptDescriptor)
{
    unsigned char a[16] = {}, b[16] = {};
    EXPECT_EQ(util::getrandom(a, sizeof a, 0), 16);
    EXPECT_EQ(util::getrandom(b, sizeof b, 0), 16);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // Two calls and one descriptor: the second call reuses the one opened before.
    EXPECT_EQ(urandom_descriptors(), 1);
}

}  // namespace
