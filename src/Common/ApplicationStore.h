#pragma once

#include <QString>

#include <memory>

class QSettings;

// The application's own settings store, apart from the configuration file
// that the operator edits: what the program keeps for itself across restarts
// (the storage box count, the last broker settings that connected). It is the
// settings store of the organisation and application names (user scope, the
// platform's native format), opened afresh for every read and write.
class ApplicationStore
{
public:
    // Empty (the default): the application's own store; otherwise an INI
    // file at that path. Tests point it at a private file.
    static void setFile(const QString &path);
    static QString file();

    // The store, its file readable and writable by its owner only.
    static std::unique_ptr<QSettings> open();
};
