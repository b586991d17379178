// The console's own texts, by the number each has in the product's string table, so that a
// message box, a caption and its help page name the same thing. %1, %2 ... are inserts.
#pragma once

#include <QString>

namespace korvell::console {

enum class Str : unsigned {
    LogoffQuestion = 8,
    PasswordRequired = 4,
    InvalidUserName = 15,
    InvalidPassword = 16,
    TypeUserName = 18,
    NoInstallValue = 21,
    PreferencesUnreadable = 22,
    CannotInitialize = 23,
    VersionText = 30,
    NoInstallFolder = 118,
    LaunchBusy = 119,
    LaunchTimedOut = 120,
    LaunchFailed = 121,
    PasswordNotSecure = 129,
    DeleteUserQuestion = 131,
    NoMemory = 133,
    DesText = 143,
    DeleteGatewayQuestion = 153,
    GatewayNotFound = 154,
    ProductTitle = 188,
    LogonTitle = 189,
    DeleteGroupQuestion = 190,
    RequiredMissing = 197,
    KeyTooShort = 205,
    GatewayDefined = 207,
    DaemonFailed = 208,
    Phase1IdInvalid = 209,
    GatewayAddFailed = 211,
    GatewayDeleteFailed = 212,
    OneBlank = 213,
    DisconnectFailed = 215,
    Connected = 216,
    Disconnected = 217,
    Disconnecting = 218,
    Connecting = 219,
    ConnectButton = 222,
    DisconnectButton = 223,
    AlreadyRunning = 234,
    InitializationError = 235,
    BundleLoadFailed = 236,
    BundleQuestion = 237,
    BundleWrongPassword = 238,
    BundlePasswordPrompt = 239,
    ClientIdPrompt = 240,
    HelpButton = 256,
    LogOffButton = 259,
    TrayConnect = 260,
    StrongPolicy = 265,
    TrayDisableSharing = 286,
    TrayDisconnect = 288,
    DriverOpenError = 233,
    Disconnecting406 = 406,
    Cancelling407 = 407,
};

// The text of `id`; "" for an id the table lacks.
QString gui_text(Str id);

// `id`'s text with %1, %2 ... replaced by the arguments in order.
template <typename... Args>
QString gui_text(Str id, const Args&... args) {
    QString text = gui_text(id);
    int slot = 1;
    ((text.replace(QStringLiteral("%") + QString::number(slot++), QString(args))), ...);
    return text;
}

}  // namespace korvell::console
