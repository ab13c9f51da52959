#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A private folder that is removed with the object.
class TempFolder
{
public:
    TempFolder();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Writes (or replaces) a file inside the folder, creating sub-folders; returns its path.
    QString writeFile(const QString &name, const QByteArray &content) const;
    QByteArray readFile(const QString &name) const;
    // Creates a sub-folder and returns its path.
    QString makeDir(const QString &name) const;

private:
    QTemporaryDir m_dir;
};

// Sets or clears a file's immutable flag, as a technician's chattr does: the
// program (root) can then open the file for reading only. False where the
// file system or the test's rights do not allow it.
bool setImmutable(const QString &path, bool on);
