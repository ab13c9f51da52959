#pragma once

#include <QString>
#include <QtGlobal>

// A maintenance user: who may open the maintenance screens, and with which PIN.
struct User
{
    qint32 id = 0;
    QString firstName;
    QString lastName;
    // Compared whole and case-sensitively with the entered text. Never logged.
    QString pin;
};
