#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

// The application object: owns and wires the whole terminal.
class GUIManager : public QObject
{
    Q_OBJECT

public:
    // Every configuration key the system knows, with its built-in default.
    // Filled before main runs and never changed.
    static const QMap<QString, QVariant> Defaults;
};
