#pragma once

#include "ZIVCamera.h"

// Client of a container-code (CCR) camera: parses its container messages.
class Container : public ZIVCamera
{
    Q_OBJECT

public:
    Container(ZIVCamera::Type kind, const QUrl &url, QObject *parent = nullptr);

    bool processData(const QByteArray &body, const QSharedPointer<ZIVReading> &reading) override;
};
