#pragma once

#include <QString>

// Reading of one identity file (device, customs or location id). The files are
// untrusted input: only a regular file is read, never more than MaxBytes, and
// the open never waits (a pipe or a device is refused at once).
class IdentityFile
{
public:
    enum Status {
        Ok,          // a regular file was read; id holds its text (possibly empty)
        Missing,     // no file of that name
        Unreadable,  // not a regular file, or it could not be opened or read
        TooLarge,    // larger than MaxBytes
        NotAnId,     // read, but its text does not look like an id (see isId); id stays empty
    };

    struct Result
    {
        Status status = Missing;
        QString id;
    };

    static constexpr qint64 MaxBytes = 1024;
    // The longest id, in characters.
    static constexpr int MaxIdLength = 64;

    // The id in the file: its bytes up to the first zero byte, as UTF-8,
    // trimmed of white space at both ends. Text that is not an id (isId) is
    // never handed out: whatever else a file holds (a key, a document) stays
    // out of the ids, and with them out of every log line and document.
    static Result read(const QString &path);

    // Whether a text looks like an id: one line of at most MaxIdLength
    // printable characters. The empty text is no id either.
    static bool isId(const QString &text);

    // Whether a value names the id itself rather than a file: it holds
    // neither "/" nor "." and no file of that name exists.
    static bool isLiteral(const QString &value);

    // Whether the file exists and was created less than 2000 ms ago (the
    // status change time stands in where the file system keeps no birth time).
    static bool recentlyCreated(const QString &path);
};
