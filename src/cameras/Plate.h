#pragma once

#include "ZIVCamera.h"

// Client of a licence-plate (ALPR) camera: parses its plate and hazard-plate
// messages.
class Plate : public ZIVCamera
{
    Q_OBJECT

public:
    Plate(ZIVCamera::Type kind, const QUrl &url, QObject *parent = nullptr);

    bool processData(const QByteArray &body, const QSharedPointer<ZIVReading> &reading) override;
};
