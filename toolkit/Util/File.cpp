#include "File.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SpdLogStream.h"
#include "uv_errno.h"

namespace toolkit {

namespace {

// Opens an entry of an open folder as a folder, without following a link.
constexpr int kOpenFolderNoFollow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool isDotEntry(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::string dropTrailingSlash(std::string path) {
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// A folder entry opened as a folder, or -1 when it is anything else (a link
// included). The entry's type spares an open for plain files.
int openSubFolder(DIR *dir, const dirent *ent) {
    if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) {
        return -1;
    }
    return ::openat(::dirfd(dir), ent->d_name, kOpenFolderNoFollow);
}

// Lists the open folder dir (whose path is prefix); false when cb asked to stop.
bool scanFolder(DIR *dir, const std::string &prefix,
                const std::function<bool(const std::string &path, bool isDir)> &cb, bool enter, bool hidden) {
    while (const dirent *ent = ::readdir(dir)) {
        if (isDotEntry(ent->d_name) || (!hidden && ent->d_name[0] == '.')) {
            continue;
        }
        std::string full = prefix + "/" + ent->d_name;
        int sub = openSubFolder(dir, ent);
        if (!cb(full, sub >= 0)) {
            if (sub >= 0) {
                ::close(sub);
            }
            return false;
        }
        if (sub < 0) {
            continue;
        }
        if (!enter) {
            ::close(sub);
            continue;
        }
        DIR *child = ::fdopendir(sub);
        if (!child) {
            ::close(sub);
            continue;
        }
        bool go_on = scanFolder(child, full, cb, true, false);
        ::closedir(child);
        if (!go_on) {
            return false;
        }
    }
    return true;
}

// Deletes everything inside the open folder fd (which it takes over), entry by
// entry relative to the folder, so a link met on the way is unlinked and never
// entered, even if it replaced a folder after the listing saw it.
void emptyFolder(int fd) {
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent *ent = ::readdir(dir)) {
        if (isDotEntry(ent->d_name)) {
            continue;
        }
        int sub = openSubFolder(dir, ent);
        if (sub >= 0) {
            emptyFolder(sub);
            ::unlinkat(::dirfd(dir), ent->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(::dirfd(dir), ent->d_name, 0);
        }
    }
    ::closedir(dir);
}

} // namespace

bool File::create_path(const std::string &file, unsigned int mod) {
    mode_t mode = mod ? static_cast<mode_t>(mod) : 0777;
    // A "/" at position 0 alone is never a folder of its own.
    std::string::size_type pos = 1;
    while ((pos = file.find('/', pos)) != std::string::npos) {
        std::string dir = file.substr(0, pos + 1);
        if (::access(dir.c_str(), F_OK) != 0 && ::mkdir(dir.c_str(), mode) != 0) {
            // Another thread may have made it between the test and mkdir.
            int err = errno;
            if (!(err == EEXIST && is_dir(dir))) {
                errno = err;
                WarnL << "mkdir " << dir << " failed: " << get_uv_errmsg(false);
                return false;
            }
        }
        ++pos;
    }
    return true;
}

bool File::is_dir(const std::string &path) {
    DIR *dir = ::opendir(path.c_str());
    if (!dir) {
        return false;
    }
    ::closedir(dir);
    return true;
}

void File::scanDir(const std::string &path,
                   const std::function<bool(const std::string &path, bool isDir)> &cb,
                   bool enter_subdirectory, bool show_hidden) {
    std::string folder = dropTrailingSlash(path);
    // The root keeps its "/" to be listable; its entries are then "/name".
    DIR *dir = ::opendir(folder.empty() && !path.empty() ? "/" : folder.c_str());
    if (!dir) {
        return;
    }
    scanFolder(dir, folder, cb, enter_subdirectory, show_hidden);
    ::closedir(dir);
}

int File::delete_file(const std::string &path, bool del_empty_dir, bool backtrace) {
    std::string target = dropTrailingSlash(path);
    int ret;
    // O_NOFOLLOW: a link to a folder is removed as a link below, never emptied.
    int fd = target.empty() ? -1 : ::open(target.c_str(), kOpenFolderNoFollow);
    if (fd >= 0) {
        emptyFolder(fd);
        ret = ::rmdir(target.c_str()) == 0 ? 0 : -1;
    } else {
        ret = ::remove(target.c_str()) == 0 ? 0 : -1;
    }
    if (ret == 0 && del_empty_dir) {
        deleteEmptyDir(parentDir(path), backtrace);
    }
    return ret;
}

void File::deleteEmptyDir(const std::string &dir, bool backtrace) {
    std::string current = dir;
    while (is_dir(current)) {
        bool empty = true;
        scanDir(
            current,
            [&empty](const std::string &, bool) {
                empty = false;
                return false;
            },
            true, true);
        if (!empty || delete_file(current) != 0 || !backtrace) {
            return;
        }
        // A relative name without "/" is its own parent: stop there.
        std::string parent = parentDir(current);
        if (parent == current) {
            return;
        }
        current = std::move(parent);
    }
}

std::string File::parentDir(const std::string &path) {
    std::string parent = dropTrailingSlash(path);
    auto pos = parent.rfind('/');
    if (pos != std::string::npos) {
        parent.resize(pos + 1);
    }
    return parent;
}

bool File::fileExist(const std::string &path) {
    // O_NONBLOCK so that a named pipe without a writer does not hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    return ok;
}

uint64_t File::fileSize(FILE *fp, bool remain_size) {
    if (!fp) {
        return 0;
    }
    off_t current = ::ftello(fp);
    if (current < 0 || ::fseeko(fp, 0, SEEK_END) != 0) {
        return 0;
    }
    off_t end = ::ftello(fp);
    ::fseeko(fp, current, SEEK_SET);
    if (end < current) {
        return 0;
    }
    return static_cast<uint64_t>(remain_size ? end - current : end);
}

} // namespace toolkit
