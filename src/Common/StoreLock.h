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
class StoreLock
{
public:
    explicit StoreLock(const QString &storeFile);
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

    // Takes the lock without waiting. False when another process holds it
    // (holder() then names it) or the lock file cannot be opened (error()).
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
    // The line a process that cannot take the lock prints.
    QString refusal(const QString &program) const;

private:
    bool open(bool create);
    void readHolder();

    QString mStoreFile;
    QString mLockFile;
    int mFd = -1;
    bool mHeld = false;
    bool mMissing = false;
    bool mBusy = false;
    pid_t mHolder = 0;
    QString mError;
};
