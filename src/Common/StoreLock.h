#pragma once

#include <QString>

#include <sys/types.h>

// One process per store: an exclusive advisory lock (flock) on a file beside
// the store, "<store>.lock", held for as long as the object lives. The store
// file itself is never locked here, so that readers of the store (an
// operator's sqlite3 session, a test) go on as before. The holder writes its
// process id into the lock file; a process that finds the lock taken reads it
// from there to say who holds it. The descriptor is closed on exec, so that a
// program the holder starts does not keep the lock past its holder.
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
    // per folder only.
    enum Scope { LockFileOnly, LockFileAndFolder };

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
    // a lock file that exists from one that could not be made).
    bool acquire();
    // Only sees whether another process holds the lock: takes it and lets it
    // go at once. True when it is free (or held by this object).
    bool isFree();
    bool held() const { return mFd >= 0 && mHeld; }

    QString storeFile() const { return mStoreFile; }
    QString lockFile() const { return mLockFile; }
    // The process id written by the holder, 0 when unknown.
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
    void readHolder();
    void release();

    QString mStoreFile;
    QString mLockFile;
    Scope mScope;
    int mFd = -1;
    int mFolderFd = -1;
    bool mHeld = false;
    bool mMissing = false;
    bool mReadOnly = false;
    bool mBusy = false;
    pid_t mHolder = 0;
    QString mError;
};
