#include "ZIVCamera.h"

#include "ZIVReading.h"

ZIVCamera::ZIVCamera(Type kind, const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_kind(kind)
    , m_url(url)
{
}

ZIVCamera::~ZIVCamera() = default;

void ZIVCamera::setType(const QString &type)
{
    if (m_type == type)
        return;
    m_type = type;
    if (type == QLatin1String("alpr1"))
        setTitle(QStringLiteral("ALPR Front"));
    else if (type == QLatin1String("alpr2"))
        setTitle(QStringLiteral("ALPR Back"));
    else
        setTitle(type);
    emit typeChanged();
}

void ZIVCamera::setTitle(const QString &title)
{
    if (m_title == title)
        return;
    m_title = title;
    emit titleChanged();
}
