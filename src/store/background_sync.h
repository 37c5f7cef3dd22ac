// Syncing files to disk (fdatasync) soon after they are written, without
// anyone waiting for it and without a thread: a timer's signal, whose handler
// makes the sync, so that it happens whatever the editor is doing, a long
// command included.
//
// Why a signal and not a thread: the editor runs on one thread, and once a
// second one exists, the C++ library makes every shared pointer's count
// atomic, which slows every edit of the text store by about a tenth. A
// handler that calls fdatasync is as safe as any (it is async-signal-safe);
// it runs on the one thread, between two steps of whatever that thread is
// doing, so it never meets a file half changed by its own process: what was
// written before it reaches the disk, what comes after is the next sync's.
// It is installed with SA_RESTART, and every wait of the editor already
// takes an interrupted call (EINTR) as a reason to look again.
//
// When: at least once a second while anything written is unsynced, and as
// soon as nothing more has been written for a tenth of a second, which is
// when the editor waits at its prompt (or runs one long command): a person
// who stops typing loses nothing to a power cut, and a script that pipes
// commands in meets one sync a second. The timer ticks only while something
// is unsynced.
#pragma once

#include "base/error.h"

namespace background_sync {

// Makes the timer and installs the handler of its signal, once (later calls
// do nothing). Fails in the system's words when the timer cannot be made.
Status Start();

// From now on the file at path is synced after writes (Written), until
// Unwatch: opened by its path for each sync, so that nothing holds a
// descriptor of it in between. path must stay as it is until Unwatch(path).
// Fails before Start; throws std::bad_alloc when the list of files cannot grow.
Status Watch(const char* path);
// The file at path is no longer synced. Allocates nothing.
void Unwatch(const char* path) noexcept;
// The directory open at dirFd is no longer synced; call it before dirFd is closed.
void UnwatchDir(int dirFd) noexcept;
// The directory open at dirFd has a new name in it: it is synced (fsync) with
// the next sync, once. The descriptor must stay open until Unwatch(dirFd).
void NameAdded(int dirFd);

// Something was written to the watched files: they are synced within a second.
// Allocates nothing.
void Written() noexcept;

// Syncs every watched file now, in the caller: for an editor about to end.
void SyncNow();

}  // namespace background_sync
