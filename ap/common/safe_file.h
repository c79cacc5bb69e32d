// Reading files that other users may have put in place: the daemons read a
// few files from directories anyone can write (/tmp), where a planted
// symbolic link would hand them a file only root may read, and a FIFO would
// hold their loop in open() for as long as nobody writes to it.

#ifndef AP_COMMON_SAFE_FILE_H_
#define AP_COMMON_SAFE_FILE_H_

#include <cstddef>
#include <string>

#include "platform/base/file_util.h"
#include "platform/base/scoped_fd.h"

namespace quorvane {
namespace ap {

// Opens |path| for reading without ever blocking: only a regular file is
// taken (a FIFO, socket or device is refused). Where the file's directory
// can be changed by others (writable by its group or everyone, as /tmp is,
// owned by a user other than root and this process's, or reached through a
// link), a symbolic link is not followed, and only a file owned by root or
// this process's user with no other hard link is taken. Returns no
// descriptor, with errno set, otherwise.
base::ScopedFD OpenFileSafely(const base::FilePath& path);
// The same with the rules of a directory others can change, whatever the
// directory's owner and mode: for a file that belongs in /tmp.
base::ScopedFD OpenFileInSharedDirectory(const base::FilePath& path);

// The whole of |path|, opened as OpenFileSafely does. False when it can't
// be opened or read, or when it holds more than |max_size| bytes (a file
// that large is not the one the caller expects). A caller that looks at the
// file first reads what OpenFileSafely gave with
// base::ReadFromFileDescriptorWithMaxSize.
bool ReadFileSafely(const base::FilePath& path, size_t max_size,
                    std::string* contents);
// The same, opened as OpenFileInSharedDirectory does.
bool ReadFileInSharedDirectory(const base::FilePath& path, size_t max_size,
                               std::string* contents);

// Makes |directory| one of this process's user that only it can use (0700),
// for files a daemon keeps under a directory anyone can write (/tmp), where
// another user could make one of that name first and put files of their own
// in it. Its parent, made when missing, must be one whose entries only root
// or this user can change (or sticky, as /tmp is); where it is not and its
// own parent is, it is replaced. A directory of ours that nobody else could
// write, only with a wider mode (as earlier versions made them), is
// tightened and keeps what it holds; anything else in its place (another
// user's directory, one others could write, a link, a file) is
// exchanged in one rename for a new one made under a private name (so the
// name is never free for another user to take), and then removed without
// following a link, up to a thousand entries; a larger tree is left
// under its new name. Root may do that to another user's entry in a sticky
// directory; another user may not. False when there is none to be trusted,
// logged once until it can be used again; after a replacement that failed,
// false without a look for a while (10 s, doubling to 10 min), unless it
// failed for lack of room on the file system, which the next call tries
// again.
bool PrepareOwnDirectory(const base::FilePath& directory);
// Removes |path|, an entry of a directory others can write (/tmp), as a
// replacement above removes what was in its way: moved to a private name
// beside it, so that its name is free at once, then removed without
// following a link, up to a thousand entries; a larger tree stays under
// the private name (logged). True when |path| is gone (or was missing).
bool RemoveFromSharedDirectory(const base::FilePath& path);
// Forgets every failed replacement: the next call tries at once.
void ResetReplaceBackoffsForTesting();

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_SAFE_FILE_H_
