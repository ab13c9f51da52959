#pragma once

#include <QString>

#include <sys/types.h>

// One process per store: an exclusive advisory lock (flock) on a file beside
// the store, "<store>.lock", held for as long as the object lives. The holder
// writes its process id into the lock file; a process that finds the lock
// taken reads it from there to say who holds it. The descriptors are closed
// on exec, so that a program the holder starts does not keep the lock past
// its holder.
//
// For a process that opens the store (LockFileFolderAndStore), the store
// file itself is locked too (flock on a descriptor of its own,
// opened once the lock file is held, and the file made then if it is not
// there yet): whatever name reaches the file (a hard link, a link through
// a linked folder and "..", a long chain of links, a bind mount), a second
// process finds it taken. An flock keeps no reader or writer of the store
// out (SQLite locks with fcntl), so an operator's sqlite3 session goes on as
// before. But closing any descriptor of the store drops every fcntl lock the
// process holds on it: the object is made before the process's first
// connection to the store and destroyed after its last, and isFree(), which
// opens and closes one, is only for a process that has no connection to it.
//
// The lock is taken at the store's real place: a symlink at the store's name
// is followed (even one whose target does not exist yet) and the folder is
// taken by its canonical path, so that two names of one store share one lock.
// A lock file is locked even when it may only be read (flock needs no write
// access); its holder's id then cannot be written, and a refused process says
// the holder is unknown.
class StoreLock
{
public:
    // What else the lock holds. Folder: the store's folder too (flock on the
    // directory), which no deletion of the lock file can undo; for one store
    // per folder only. Store: the folder and the store file itself (made if
    // it is not there), for a process that opens the store; the lock file
    // alone serves a name that is no store (a run folder's lock).
    enum Scope { LockFileOnly, LockFileAndFolder, LockFileFolderAndStore };

    explicit StoreLock(const QString &storeFile, Scope scope = LockFileOnly);
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    // The store's real path: the canonical folder, and a symlink at the
    // file's own name followed (a few levels at most), whether or not its
    // target exists.
    static QString realPath(const QString &storeFile);

    // Takes the lock without waiting. False when another process holds it
    // (heldElsewhere(), holder() then names it when it can), or the lock
    // file cannot be made, opened or locked (error(); lockFileExists() tells
    // a lock file that exists from one that could not be made). A store file
    // that can be neither opened nor made is not locked: no process can use
    // it by that name either.
    bool acquire();
    // Only sees whether another process holds the lock: takes it and lets it
    // go at once. True when it is free (or held by this object). Never in a
    // process that has a connection to the store (see above).
    bool isFree();
    bool held() const { return mFd >= 0 && mHeld; }

    QString storeFile() const { return mStoreFile; }
    QString lockFile() const { return mLockFile; }
    // The holder's process id, 0 when unknown: the one it wrote into the lock
    // file, or, for the store file, the one the kernel lists for the lock of
    // that very file (its device and inode), if it lists exactly one.
    pid_t holder() const { return mHolder; }
    QString error() const { return mError; }
    // Whether the last acquire() or isFree() found the lock held by another
    // process (rather than a lock file that could not be opened or locked).
    bool heldElsewhere() const { return mBusy; }
    // Whether the lock file exists (as the last acquire() found it).
    bool lockFileExists() const { return !mMissing; }
    // The line a process that cannot take the lock prints.
    QString refusal(const QString &program) const;

private:
    bool open(bool create);
    // flock without waiting; false with mBusy or mError set.
    bool lock(int fd, const QString &what);
    bool lockFolder();
    // The store file's own lock; create: make the file if it is not there.
    bool lockStoreFile(bool create);
    void readHolder();
    void release();

    QString mStoreFile;
    // The store's name as given (taken from the folder of the start), as
    // its connections open it.
    QString mGivenFile;
    QString mLockFile;
    Scope mScope;
    int mFd = -1;
    int mFolderFd = -1;
    int mStoreFd = -1;
    bool mHeld = false;
    bool mMissing = false;
    bool mReadOnly = false;
    bool mBusy = false;
    // The file whose lock was found taken.
    QString mTaken;
    pid_t mHolder = 0;
    QString mError;
};
