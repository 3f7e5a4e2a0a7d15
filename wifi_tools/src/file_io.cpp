/*
 * Reads a whole file into a string and replaces the whole content of a file, reporting the outcome
 * as a file_result. A replacement is built by write_all in a temporary file beside the resolved
 * target and then renamed over it. A target that exists but is no regular file goes through
 * write_in_place instead.
 */
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    // write may take fewer bytes than asked: 10 bytes taken as 6 and then 4 need two rounds.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

file_result file_read_all(const char *path, std::string *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FILE_OPEN_FAILED;
    // Cleared only after open succeeds, so a path that cannot be opened leaves *out untouched; a
    // later read error leaves the part read so far.
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return FILE_IO_FAILED;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return FILE_OK;
}

static file_result write_in_place(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FILE_OPEN_FAILED;
    bool ok = write_all(fd, text);
    if (close(fd) != 0) ok = false;
    return ok ? FILE_OK : FILE_IO_FAILED;
}

file_result file_write_whole(const char *path, const std::string &text, mode_t mode)
{
    if (!path[0]) return FILE_OPEN_FAILED;
    std::string target = path;
    struct stat st;
    // rename would replace the link itself, so the link is resolved first.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path, resolved)) target = resolved;
    }
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return write_in_place(target.c_str(), text);

    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return FILE_OPEN_FAILED;
    // fsync must come before the rename, or a power cut could leave the new name on unwritten
    // data.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(temp.c_str());
        return FILE_IO_FAILED;
    }
    return FILE_OK;
}
