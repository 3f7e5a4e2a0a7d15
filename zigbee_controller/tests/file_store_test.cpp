// File store: data directory, whole-file reads in pieces, atomic writes with their modes, and the
// entry-list document "ostrel.info".
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include "zdev_fixture.h"

namespace file_store_test {

namespace {

using FileStoreTest = ZdevTest;

// Runs fn with writes limited to a few bytes, as on a full storage.
template <typename F>
auto withFullStorage(F fn)
{
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The default action of SIGXFSZ ends the process. Ignored, the write past the limit fails with
    // EFBIG instead, which the store can handle. The signal stays ignored after the call.
    signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops, so it can be raised again without privileges. Content of up to 16
    // bytes still fits, so a write meant to fail must be longer.
    struct rlimit small = {16, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    auto ret = fn();
    // Restored before the caller checks anything, since the limit holds for every regular file the
    // process writes, a redirected test log included.
    setrlimit(RLIMIT_FSIZE, &old);
    return ret;
}

TEST(DataPath, SetRules)
{
    const std::string long70(70, 'd');
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/data/zigbee", "/data/zigbee/"},
        {"/data/zigbee/", "/data/zigbee/"},
        {"/" + long70, "/" + long70.substr(0, 62) + "/"},  // 63 characters kept, then "/"
        {"", ""},
    };
    for (const auto &c : cases) {
        ZFLS_vSetDataPath(c.in.c_str());
        EXPECT_EQ(ZFLS_pcGetDataPath(), c.out) << c.in;
    }
    // Null counts as the empty path, and the call also clears the path for tests that run later.
    ZFLS_vSetDataPath(nullptr);
    EXPECT_STREQ(ZFLS_pcGetDataPath(), "");
}

TEST_F(FileStoreTest, DataDirectoryIsCreatedSearchable)
{
    std::string nested = dir_ + "/a/b";
    ZFLS_vSetDataPath(nested.c_str());
    ZFLS_vDataPathCreat();
    struct stat st;
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    char buf[ZFLS_PATH_SIZE];
    ASSERT_EQ(ZFLS_iBuildPath("device.info", buf, sizeof(buf)), 0);
    // The data path already ends in "/", so the name is joined without a second one.
    EXPECT_EQ(std::string(buf), nested + "/device.info");
    // A path that does not fit the buffer is refused, not cut, as a cut name would point at
    // another file.
    EXPECT_EQ(ZFLS_iBuildPath(std::string(300, 'x').c_str(), buf, sizeof(buf)), -1);
}

TEST_F(FileStoreTest, AttributeFileNameFitsWithTheLongestDataPath)
{
    // Needs dir_ to be at most 62 characters long; beyond that the unsigned subtraction wraps
    // round to a huge count.
    std::string deep = dir_ + "/" + std::string(62 - dir_.size(), 'p');  // 63 characters, then "/"
    ZFLS_vSetDataPath(deep.c_str());
    ASSERT_EQ(strlen(ZFLS_pcGetDataPath()), 64u);
    EXPECT_EQ(ZFLS_iDevAttributeSave(0x00158d0001a2b3c4ull, "{}", 2), 2);
    // The file name is the MAC in hex without its leading zeros, so 0x00158d... becomes "158d...".
    EXPECT_EQ(access((deep + "/158d0001a2b3c4.data").c_str(), F_OK), 0);
    uint8_t buf[8];
    EXPECT_EQ(ZFLS_iDevAttributeRestore(0x00158d0001a2b3c4ull, buf, sizeof(buf)), 2);
    EXPECT_EQ(ZFLS_iDevAttributeRemove(0x00158d0001a2b3c4ull), 0);
}

TEST_F(FileStoreTest, ReadAllInPieces)
{
    struct {
        size_t fileSize;
        int bufSize;
        int expect;
    } cases[] = {
        {2500, 4096, 2500},  // two whole pieces, then a short third
        {1024, 4096, 1024},
        {3000, 2000, 2000},  // one piece and the remainder
        {0, 4096, 0},
        {5, 3, 3},
    };
    for (const auto &c : cases) {
        std::string text;
        for (size_t i = 0; i < c.fileSize; ++i) {
            // The letters repeat every 26 bytes and 26 divides no power of two, so a block of such
            // a size that is read twice or stored at the wrong offset changes the text.
            text += (char)('a' + i % 26);
        }
        write("f.bin", text);
        std::vector<uint8_t> buf((size_t)c.bufSize);
        int n = ZFLS_iReadAll(path("f.bin").c_str(), buf.data(), c.bufSize);
        EXPECT_EQ(n, c.expect) << c.fileSize << "/" << c.bufSize;
        // A negative result is raised to 0 here, because as a size_t it would ask for a huge
        // string.
        EXPECT_EQ(std::string((char *)buf.data(), (size_t)std::max(n, 0)), text.substr(0, (size_t)c.expect));
    }
    uint8_t b[16];
    // Reading a missing file gives 0, just like an empty one; the size and existence calls below
    // tell the two apart.
    EXPECT_EQ(ZFLS_iReadAll(path("missing").c_str(), b, sizeof(b)), 0);
    EXPECT_EQ(ZFLS_iRead(path("missing").c_str(), b, 0, sizeof(b)), 0);
    write("f.bin", "0123456789");
    // The offset comes before the length: from offset 4, three bytes are "456". From offset 8 only
    // two of the 16 bytes asked for are left.
    EXPECT_EQ(ZFLS_iRead(path("f.bin").c_str(), b, 4, 3), 3);
    EXPECT_EQ(std::string((char *)b, 3), "456");
    EXPECT_EQ(ZFLS_iRead(path("f.bin").c_str(), b, 8, 16), 2);
    EXPECT_EQ(ZFLS_iGetFileSize(path("f.bin").c_str()), 10);
    EXPECT_EQ(ZFLS_iGetFileSize(path("missing").c_str()), -1);
    // Despite its name this is an existence check: 0 means the file is there, -1 that it is not.
    EXPECT_EQ(ZFLS_iGetFileExit(path("f.bin").c_str()), 0);
    EXPECT_EQ(ZFLS_iGetFileExit(path("missing").c_str()), -1);

    FILE *f = nullptr;
    ASSERT_EQ(ZFLS_iOpenFile(path("f.bin").c_str(), &f), 0);
    EXPECT_EQ(ZFLS_iReadByFd(f, b, 1, 2), 2);
    EXPECT_EQ(std::string((char *)b, 2), "12");
    fclose(f);
    EXPECT_EQ(ZFLS_iOpenFile(path("missing").c_str(), &f), -1);
    // A failed open also sets the pointer to null, so the handle closed above cannot be used again
    // by mistake.
    EXPECT_EQ(f, nullptr);
}

TEST_F(FileStoreTest, WritesReplaceWholeFilesWithTheirModes)
{
    const std::string p = path("device.info");
    EXPECT_EQ(ZFLS_iWrite(p.c_str(), (const uint8_t *)"0123456789", 10), 10);
    // Writing over the old bytes in place would leave "abc3456789"; the exact match below shows
    // that the whole file is replaced.
    EXPECT_EQ(ZFLS_iWrite(p.c_str(), (const uint8_t *)"abc", 3), 3);
    EXPECT_EQ(read("device.info"), "abc");
    EXPECT_EQ(ZFLS_iWrite(p.c_str(), (const uint8_t *)"", 0), 0);
    EXPECT_EQ(read("device.info"), "");
    // Null data gives 0 as well, so a result of 0 alone does not tell a written empty file from a
    // refused write.
    EXPECT_EQ(ZFLS_iWrite(p.c_str(), nullptr, 4), 0);

    // An old world-readable key file becomes owner-only at its next write.
    write("networkBak.info", "old");
    chmod(path("networkBak.info").c_str(), 0644);
    // With no mask, the modes checked below are exactly those the writers ask for. Under a usual
    // mask of 022, a file created with 0666 would pass as 0644.
    mode_t oldMask = umask(0);
    ZFLS_vNetworkBakWrite("{\"key\":1}", 9);
    ZFLS_vChildTableBakWrite((const uint8_t *)"\x01\x02", 2);
    ZFLS_vCoorInfoWrite("{}", 2);
    ZFLS_iDevInfoSave("{}", 2);
    ZFLS_iDevAttributeSave(0xabc, "{}", 2);
    umask(oldMask);
    struct {
        const char *name;
        mode_t mode;
    } modes[] = {{"networkBak.info", 0600},  {"childTabeBak.info", 0600}, {"abc.data", 0600},
                 {"coordinator.info", 0644}, {"device.info", 0644}};
    for (const auto &m : modes) {
        struct stat st;
        ASSERT_EQ(stat(path(m.name).c_str(), &st), 0) << m.name;
        EXPECT_EQ(st.st_mode & 0777, m.mode) << m.name;
    }
    EXPECT_EQ(read("networkBak.info"), "{\"key\":1}");
    EXPECT_EQ(ZFLS_iNetworkBakCheck(), 0);
    ZFLS_vNetworkBakRemove();
    EXPECT_EQ(ZFLS_iNetworkBakCheck(), -1);
    write("childTabeBak.info", "");
    EXPECT_EQ(ZFLS_iChildTableBakCheck(), -1);  // empty counts as missing

    EXPECT_EQ(ZFLS_iRemoveFile(path("abc.data").c_str()), 0);
    // Removing a file that is already gone is an error, both by path and by MAC.
    EXPECT_EQ(ZFLS_iRemoveFile(path("abc.data").c_str()), -1);
    EXPECT_EQ(ZFLS_iDevAttributeRemove(0xabc), -1);

    ZFLS_vHovoInfoWrite("{\"t\":[]}", 8);
    uint8_t buf[32];
    EXPECT_EQ(ZFLS_iHovoInfoGetSize(), 8);
    EXPECT_EQ(ZFLS_iHovoInfoRead(buf, sizeof(buf)), 8);
    EXPECT_EQ(ZFLS_iOtaInfoGetSize(), -1);
}

TEST_F(FileStoreTest, FullStorageKeepsTheOldContent)
{
    const std::string p = path("coordinator.info");
    ASSERT_EQ(ZFLS_iWrite(p.c_str(), (const uint8_t *)"{\"old\":1}", 9), 9);
    std::string big(4096, 'x');
    // 4096 bytes against a limit of 16, so the write breaks off partway. ZFLS_iWrite reports that
    // as 0 bytes, whereas storage_writeFile below answers -1.
    int n = withFullStorage([&] { return ZFLS_iWrite(p.c_str(), (const uint8_t *)big.data(), (int)big.size()); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(read("coordinator.info"), "{\"old\":1}");
    ASSERT_EQ(storage_entry_add_item("automateVersion", "1"), 0);
    std::string before = read("ostrel.info");
    int r = withFullStorage([&] { return storage_writeFile(path("ostrel.info").c_str(), big.data(), (int)big.size()); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(read("ostrel.info"), before);
    // A write that breaks off must also clean up its temporary file, or each failure would take
    // more of the storage that is already short.
    for (const std::string &f : files()) {
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
}

// A save of the entry-list document that cannot be written fails; the document keeps the change
// and the next save writes it all.
TEST_F(FileStoreTest, EntryListSaveOnFullStorageFailsAndKeepsTheChange)
{
    ASSERT_EQ(storage_entry_add_item("automateVersion", "1"), 0);
    const std::string before = read("ostrel.info");
    // Changes the document in memory only, which is why it succeeds and leaves the file to the
    // save that follows.
    EXPECT_EQ(storage_entry_add_mem_item("maxDevLinkageId", cJSON_CreateNumber(12)), 0);
    EXPECT_EQ(withFullStorage([] { return storage_entry_list_save(); }), -1);
    EXPECT_EQ(read("ostrel.info"), before);
    EXPECT_EQ(storage_entry_list_save(), 0);
    // Members stand in the order they were added, so the text can be compared as a whole.
    EXPECT_EQ(read("ostrel.info"), "{\"count\":\"0\",\"automateVersion\":\"1\",\"maxDevLinkageId\":12}");
}

// A write that does not land is kept: reads see it, a newer one replaces it, the tries land it
// once there is room, and a removal drops it for good.
TEST_F(FileStoreTest, FailedWriteIsKeptAndTriedAgainUntilItLands)
{
    // Writes still waiting from an earlier test would otherwise count in ZFLS_iPendingCount and be
    // tried again here.
    ZFLS_vPendingDropAll();
    ZFLS_vSetDataPath(dir_.c_str());
    const std::string p = path("device.info");
    ASSERT_EQ(ZFLS_iDevInfoSave("{\"devInfo\":[]}", 14), 14);
    // The JSON alone is 15 bytes and would fit under the 16-byte limit. The 40 spaces bring it to
    // 55, so the write fails, and the text remains valid JSON.
    const std::string v1 = "{\"devInfo\":[1]}" + std::string(40, ' ');
    const std::string v2 = "{\"devInfo\":[2]}" + std::string(40, ' ');
    withFullStorage([&] { return ZFLS_iDevInfoSave(v1.c_str(), (int)v1.size()); });
    EXPECT_EQ(withFullStorage([&] { return ZFLS_iDevInfoSave(v2.c_str(), (int)v2.size()); }), 0);
    EXPECT_EQ(ZFLS_iLastWriteError(), EFBIG);
    EXPECT_EQ(read("device.info"), "{\"devInfo\":[]}");
    // Both failed saves were for the same file, so the second took the place of the first: one
    // entry, not two.
    EXPECT_EQ(ZFLS_iPendingCount(), 1);
    // Every read of the file sees what is on its way, so a rewrite starts from it.
    std::vector<uint8_t> buf(256);
    // The file on the storage still has 14 bytes, but the size given is the 55 of the waiting
    // content. Size and read must agree, as callers size their buffers by the first.
    EXPECT_EQ(ZFLS_iGetFileSize(p.c_str()), (int)v2.size());
    ASSERT_EQ(ZFLS_iDevInfoRead(buf.data(), (int)buf.size()), (int)v2.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + v2.size()), v2);
    // The result is the number of writes still waiting: 1 while the limit holds, 0 once the
    // content has landed.
    EXPECT_EQ(withFullStorage([&] { return ZFLS_iPendingRetry(); }), 1);  // still no room

    EXPECT_EQ(ZFLS_iPendingRetry(), 0);
    EXPECT_EQ(read("device.info"), v2);  // the newest content won
    EXPECT_EQ(ZFLS_iPendingCount(), 0);

    // A file removed while its write waits stays removed.
    const std::string a = path("abc.data");
    EXPECT_EQ(withFullStorage([&] { return ZFLS_iDevAttributeSave(0xabc, v1.c_str(), (int)v1.size()); }), 0);
    // The file has never reached the storage, yet it counts as present because its content is
    // waiting.
    EXPECT_EQ(ZFLS_iGetFileExit(a.c_str()), 0);
    EXPECT_EQ(ZFLS_iDevAttributeRemove(0xabc), 0);
    EXPECT_EQ(ZFLS_iGetFileExit(a.c_str()), -1);
    // Had the removal left the waiting content behind, this try would bring the deleted file back.
    EXPECT_EQ(ZFLS_iPendingRetry(), 0);
    EXPECT_FALSE(exists("abc.data"));
    for (const std::string &f : files()) {
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
}

TEST_F(FileStoreTest, EntryListAddCreatesTheDocument)
{
    cJSON *item = cJSON_Parse("{\"mac\":\"0x1\",\"shortId\":\"0x0001\"}");
    EXPECT_EQ(storage_entry_list_add("delDevices", item), 0);
    // The list takes a copy, so the caller must still delete its own object.
    EXPECT_NE(cJSON_GetObjectItem(item, "mac"), nullptr);  // the caller keeps its object
    cJSON_Delete(item);
    EXPECT_EQ(read("ostrel.info"), "{\"count\":\"0\",\"delDevices\":[{\"mac\":\"0x1\",\"shortId\":\"0x0001\"}]}");
    struct stat st;
    ASSERT_EQ(stat(path("ostrel.info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileStoreTest, EntryListDeleteAndQuery)
{
    const char *items[] = {"{\"mac\":\"0x5\",\"n\":1}", "{\"n\":2}", "{\"mac\":\"0x5\",\"n\":3}",
                           "{\"mac\":\"0x6\",\"n\":4}", "{\"mac\":\"0x5\",\"n\":5}", "{\"mac\":7,\"n\":6}"};
    for (const char *text : items) {
        cJSON *item = cJSON_Parse(text);
        storage_entry_list_add("L", item);
        cJSON_Delete(item);
    }
    // A missing (or non-text) member counts as the empty text.
    cJSON *q = storage_entry_list_query_string("L", "mac", "");
    // Items 2 and 6 both count as empty, one without a "mac" and one with a number; the query
    // returns the first in list order. The result belongs to the document and must not be deleted
    // here.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(q, "n")), 2);
    q = storage_entry_list_query_string("L", "mac", "0x6");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(q, "n")), 4);
    EXPECT_EQ(storage_entry_list_query_string("L", "mac", "0x9"), nullptr);
    EXPECT_EQ(storage_entry_list_query_string("missing", "mac", "0x6"), nullptr);

    EXPECT_EQ(storage_entry_list_del("L", "mac", "0x5"), 0);  // all three
    // Items 1, 3 and 5 are gone, leaving 2, 4 and 6. Deleting by the empty text then takes 2 and
    // 6, so only item 4 remains.
    EXPECT_EQ(cJSON_GetArraySize(storage_entry_get_itemObject("L")), 3);
    EXPECT_EQ(storage_entry_list_del("L", "mac", ""), 0);
    EXPECT_EQ(cJSON_GetArraySize(storage_entry_get_itemObject("L")), 1);
    // An unknown list is no error as long as there is a document; with no document at all the same
    // call gives -1.
    EXPECT_EQ(storage_entry_list_del("missing", "mac", "0x6"), 0);
    EXPECT_EQ(read("ostrel.info"), "{\"count\":\"0\",\"L\":[{\"mac\":\"0x6\",\"n\":4}]}");
}

TEST_F(FileStoreTest, EntryListValuesAndLoading)
{
    // No document yet.
    EXPECT_EQ(storage_entry_get_itemNum("maxDevLinkageId", 7), 7);
    EXPECT_EQ(storage_entry_get_itemObject("x"), nullptr);
    EXPECT_EQ(storage_entry_del_item("x"), -1);
    EXPECT_EQ(storage_entry_list_del("L", "mac", "1"), -1);
    EXPECT_EQ(storage_entry_list_query_string("L", "mac", "1"), nullptr);
    // Without a document a save fails and does not create an empty file.
    EXPECT_EQ(storage_entry_list_save(), -1);
    EXPECT_EQ(storage_entry_list_load(), -1);  // no file

    // Members set without saving reach the file at the next save; names never stand twice.
    EXPECT_EQ(storage_entry_add_mem_item("maxDevLinkageId", cJSON_CreateNumber(12)), 0);
    EXPECT_EQ(storage_entry_add_mem_item("maxDevLinkageId", cJSON_CreateNumber(13)), 0);
    // Replacing a name that is not there returns 0 but adds nothing: the file saved below has no
    // "automateVersion".
    EXPECT_EQ(storage_entry_replace_item("automateVersion", cJSON_CreateNumber(1)), 0);  // missing: nothing
    EXPECT_FALSE(exists("ostrel.info"));
    EXPECT_EQ(storage_entry_get_itemNum("maxDevLinkageId", 0), 13);
    EXPECT_EQ(storage_entry_list_save(), 0);
    EXPECT_EQ(read("ostrel.info"), "{\"count\":\"0\",\"maxDevLinkageId\":13}");
    // Unlike storage_entry_add_mem_item, this one saves at once, and so does the delete below.
    EXPECT_EQ(storage_entry_add_item("version", "a"), 0);
    EXPECT_EQ(storage_entry_add_item("version", "b"), 0);
    EXPECT_EQ(read("ostrel.info"), "{\"count\":\"0\",\"maxDevLinkageId\":13,\"version\":\"b\"}");
    EXPECT_EQ(storage_entry_del_item("version"), 0);
    EXPECT_EQ(read("ostrel.info"), "{\"count\":\"0\",\"maxDevLinkageId\":13}");

    // Loading: a valid file is taken; init does not reload a present document.
    storage_entry_list_reset();
    EXPECT_EQ(storage_entry_list_init(), 0);
    EXPECT_EQ(storage_entry_get_itemNum("maxDevLinkageId", 0), 13);
    write("ostrel.info", "{\"count\":\"0\",\"maxDevLinkageId\":99}");
    // The file now says 99, but init keeps the document it has, so unsaved changes are not lost.
    // Only an explicit load takes the file's content.
    storage_entry_list_init();
    EXPECT_EQ(storage_entry_get_itemNum("maxDevLinkageId", 0), 13);
    EXPECT_EQ(storage_entry_list_load(), 0);
    EXPECT_EQ(storage_entry_get_itemNum("maxDevLinkageId", 0), 99);

    // A damaged file leaves no document.
    for (const char *bad : {"{\"count\":", "[1]", ""}) {
        // The cases are a text cut short, valid JSON that is not an object, and an empty file.
        write("ostrel.info", bad);
        EXPECT_EQ(storage_entry_list_load(), -1) << bad;
        // The document loaded before is dropped too, so a failed load cannot leave older values in
        // use.
        EXPECT_EQ(storage_entry_get_itemObject("count"), nullptr) << bad;
    }
}

TEST_F(FileStoreTest, ReadFileHelper)
{
    write("x", "hello");
    char *buf = nullptr;
    int len = 0;
    // With a null pointer the helper allocates the buffer itself, adds a terminator and sets len
    // to the file's size. The caller frees it.
    ASSERT_EQ(storage_readFile(path("x").c_str(), &buf, &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(buf, "hello");
    free(buf);
    char fixed[8] = {};
    char *p = fixed;
    len = 3;
    // With a buffer given, len says how many bytes to read into it. The zeroed array supplies the
    // terminator after "hel".
    EXPECT_EQ(storage_readFile(path("x").c_str(), &p, &len), 0);
    EXPECT_STREQ(fixed, "hel");
    len = 7;
    EXPECT_EQ(storage_readFile(path("x").c_str(), &p, &len), -1);  // fewer bytes than asked
    buf = nullptr;
    EXPECT_EQ(storage_readFile(path("missing").c_str(), &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
}

}  // namespace

}  // namespace file_store_test
