// The modes of the files and folders that the queue manager and the programs create: private to
// their user (files 0600, folders 0700), or shared with the group that TIMER_FILE_GROUP names
// (files 0660, folders 02770, whose files then take the folder's group). Nothing else here.
#ifndef QMGR_FILES_HPP
#define QMGR_FILES_HPP

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qmgr {

// The group of TIMER_FILE_GROUP (a group name or number); -1 when it is unset. A name that is no
// group throws std::runtime_error, so that a mistyped setting is not silently ignored.
gid_t fileGroup();

// Creates the folder and its missing parents with the folder mode; a folder that already exists
// keeps its modes. Throws std::system_error when a folder cannot be made.
void makePrivateFolder(const std::filesystem::path &folder);

// open(2) with O_CREAT added: a file it creates, and an existing regular file of this user, get
// the file mode and group. The descriptor, or -1 with errno set.
int openPrivateFile(const std::string &path, int flags);

// Gives an existing regular file of this user the file mode and group, by its path: for a file
// that this process may have open elsewhere, such as an SQLite store, where opening and closing
// another descriptor would drop the process's locks on it. False with errno set when it fails.
bool makeFilePrivate(const std::string &path);

}  // namespace qmgr

#endif  // QMGR_FILES_HPP
