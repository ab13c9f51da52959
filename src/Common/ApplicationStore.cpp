#include "ApplicationStore.h"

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
    if (path().isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(path(), QSettings::IniFormat);
}
