#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

#include <memory>

class Config;

// The steps of the program's start that come before the application object.
namespace StartUp {

// The input method the terminal's screens use: the on-screen keyboard.
extern const char *const InputMethod;

// Selects the on-screen keyboard as input method unless the environment
// already names one. Call before the GUI application exists.
void selectInputMethod();

// Name, display name, version and organisation of the program.
void setApplicationIdentity();

// Makes the bundled DejaVu Sans the application font.
void useApplicationFont();

// The configuration file: the "config" override, else "gui.conf".
QString configFileName(const QMap<QString, QVariant> &overrides);

// Opens the configuration store over the built-in defaults (the file is
// created from them when missing) and lays the overrides on top.
std::unique_ptr<Config> openConfig(const QMap<QString, QVariant> &overrides);

} // namespace StartUp
