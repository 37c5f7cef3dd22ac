// A new file being written in a directory, seen by nobody until it is
// complete and takes its name: what a save by replacement, a recovery file
// and a journal are written into.
#pragma once

#include <functional>
#include <string>

#include <fcntl.h>

#include "store/file_handle.h"

namespace fileio {

// Unnamed where the file system allows (then a killed editor leaves nothing
// behind), else under a short hidden name, marked as this editor's own
// (".lined-", the process id, a random part); an unnamed one also takes such
// a name for a moment before it replaces a file. It is locked (flock) while
// open, so that nobody takes it for abandoned. Unless it has been given its
// name (LinkAs, Replace), it goes when discarded or destroyed; what a killed
// editor leaves under a hidden name, the next Create in that directory
// removes (RemoveAbandoned).
class HiddenFile {
public:
    HiddenFile() = default;
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    ~HiddenFile() { Discard(); }

    // Removes what editors that are gone left in dir (RemoveAbandoned), then
    // creates it there with mode 0600, open for writing (accessMode
    // O_WRONLY) or for reading too (O_RDWR, as a file to be mapped must be);
    // 0 or the errno.
    int Create(const std::string& dir, int accessMode = O_WRONLY);

    int Fd() const { return file_.Get(); }

    // Gives it the name at, where nothing may stand yet; 0 or the errno
    // (EEXIST when something is there). It keeps that name.
    int LinkAs(const std::string& at);

    // Puts it in the place of target (which may or may not exist); 0 or the
    // errno. Afterwards nothing of it is left under another name.
    int Replace(const std::string& target);

    // Gives a file without a name its hidden name now (one with a name keeps
    // it), so that LinkAs and Replace afterwards only move names and allocate
    // nothing: for a caller that must not fail for want of memory then. 0 or
    // the errno.
    int TakeHiddenName();
    // Gives it the name target where nothing stands there; 0 or the errno
    // (EEXIST when something does, which is left as it is).
    int PlaceNew(const std::string& target);

    // Exchanges it with what stands at target, in one step: it takes the
    // name target, and what stood there its hidden name (HiddenPath), where
    // it can be looked at. A second Exchange puts both back; DropExchanged
    // removes what took the hidden name. 0 or the errno: ENOENT when nothing
    // stands at target, EINVAL or ENOSYS where the file system cannot
    // exchange names. Until the second Exchange or DropExchanged, Discard
    // leaves the hidden name alone: what it names is not this file.
    int Exchange(const std::string& target);
    const std::string& HiddenPath() const { return name_; }
    void DropExchanged();

    // Closes it once it has its name; 0 or the errno.
    int Close() { return file_.Close(); }

    // Closes it and removes the hidden name it may have.
    void Discard();

private:
    // Gives the file without a name the name at; 0 or the errno.
    int linkUnnamed(const std::string& at);

    std::string dir_;
    std::string name_;  // its hidden name, empty while it has none
    bool exchanged_ = false;  // name_ holds what stood at the target of Exchange
    UniqueFd file_;
};

// What RemoveAbandoned found among the hidden names of a directory.
struct Sweep {
    int removed = 0;  // files of editors that are gone, removed
    int inUse = 0;    // files of editors that still run (or may), left alone
};

// Removes the hidden files in dir whose editor is gone: no process of the
// id in the name runs, and the file's lock can be taken. Nothing else is
// touched; a directory that cannot be listed is left as it is.
Sweep RemoveAbandoned(const std::string& dir);

// The one way a file gets a name no other file has: the names nameFor(0),
// nameFor(1), ... (count of them at the most) are tried in turn with
// tryName (0 or the errno), until one is not taken: only EEXIST moves on.
// name is left at the last name tried. 0, or the errno of the last try
// (EEXIST when every name was taken).
int TryNames(const std::function<std::string(int)>& nameFor, int count,
             const std::function<int(const std::string&)>& tryName, std::string& name);

// Gives the open file at fd, which has no name (O_TMPFILE), the name at; 0 or
// the errno.
int LinkUnnamed(int fd, const std::string& at);

// Syncs the directory, so that a rename or a new name in it survives a crash;
// 0 or the errno. A file system that cannot sync a directory is no failure.
int SyncDir(const std::string& dir);

}  // namespace fileio
