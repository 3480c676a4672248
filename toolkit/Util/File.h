// Paths and C file handles: create the folders of a path, test for a folder,
// list and delete folders, find a parent folder, test for a readable file and
// measure an open file.
//
// "/" is the separator these functions split at; a backslash is an ordinary
// character of a name. Listing and deleting never follow a symbolic link found
// inside a folder: such a link is reported and removed as a link, and what it
// points to is never entered or touched. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace toolkit {

class File {
public:
    // Creates every missing folder of the path up to its last "/"; the part after
    // it (a file name) is never created. Mode 0 means the default 0777 (less the
    // umask). On the first failure writes a warning "mkdir <folder> failed: <text>"
    // and returns false; folders created before it stay.
    static bool create_path(const std::string &file, unsigned int mod);

    // True when the path names a folder that can be listed (a link to one counts).
    static bool is_dir(const std::string &path);

    // Lists a folder (one trailing "/" is dropped) and calls cb with each entry's
    // full path (folder + "/" + name) and whether it is a folder that can be
    // listed; a symbolic link is never a folder here. "." and ".." are never
    // reported, other names beginning with "." only with show_hidden. With
    // enter_subdirectory, each folder is listed after its own entry was reported,
    // without hidden entries. cb returning false stops the whole listing.
    static void scanDir(const std::string &path,
                        const std::function<bool(const std::string &path, bool isDir)> &cb,
                        bool enter_subdirectory = false, bool show_hidden = false);

    // Deletes a file, a symbolic link (the link only) or a folder with its whole
    // tree. Returns 0 when the path itself is gone, -1 otherwise; entries that
    // cannot be deleted are skipped and make the folder's removal fail. On success
    // with del_empty_dir, deleteEmptyDir(parentDir(path), backtrace) follows.
    static int delete_file(const std::string &path, bool del_empty_dir = false, bool backtrace = true);

    // Removes the folder when it holds nothing (hidden entries and links count);
    // with backtrace, then its parent the same way, up to the first folder that is
    // not empty or cannot be removed.
    static void deleteEmptyDir(const std::string &dir, bool backtrace = true);

    // The parent folder of a path, ending in "/": one trailing "/" is dropped, then
    // everything after the last "/" goes. A name without "/" is returned as it is.
    static std::string parentDir(const std::string &path);

    // True when the path can be opened for reading as a file (a folder or a
    // dangling link cannot). Never blocks, not even on a named pipe.
    static bool fileExist(const std::string &path);

    // Size of an open file, or with remain_size the bytes from the current position
    // to the end; the position is left as it was. 0 for a null handle or a stream
    // that cannot seek.
    static uint64_t fileSize(FILE *fp, bool remain_size = false);
};

} // namespace toolkit
