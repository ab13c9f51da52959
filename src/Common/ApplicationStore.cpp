#include "ApplicationStore.h"

#include "Utils.h"

#include <QSettings>

namespace {
QString &path()
{
    static QString file;
    return file;
}
} // namespace

void ApplicationStore::setFile(const QString &file)
{
    path() = file;
}

QString ApplicationStore::file()
{
    return path();
}

std::unique_ptr<QSettings> ApplicationStore::open()
{
    // It keeps a broker password: its owner's only. The settings library
    // keeps the mode of the file it saves over, so the file is made first;
    // a store left readable by an earlier version is narrowed.
    const QString file = path().isEmpty() ? QSettings().fileName() : path();
    if (!Utils::createOwnerOnly(file))
        Utils::narrowToOwner(file);
    if (path().isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(path(), QSettings::IniFormat);
}
