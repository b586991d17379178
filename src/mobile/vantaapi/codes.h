// Result codes of the client API library: 0 is success; every other code has the text of the
// same number in the library's string table (VantaText). Codes whose text has inserts also have
// a short form without them at the code plus kShortForm.
#pragma once

#include <cstdint>

#include "mobile/vantaapi/export.h"

namespace korvell::vantaapi {

namespace rc {
inline constexpr unsigned Success = 0;
inline constexpr unsigned NullParameter = 1;
inline constexpr unsigned OutOfRange = 2;
inline constexpr unsigned NoMoreData = 3;
inline constexpr unsigned NotInitialized = 4;
inline constexpr unsigned OneInstance = 5;
inline constexpr unsigned ShutdownFailed = 6;
inline constexpr unsigned UserCanceled = 8;
inline constexpr unsigned Failed = 11;
inline constexpr unsigned Continue = 12;
inline constexpr unsigned BufferTooSmall = 13;

inline constexpr unsigned DriverMissing = 16;
inline constexpr unsigned DriverError = 17;
inline constexpr unsigned AdapterNotFound = 19;
inline constexpr unsigned AdapterListFailed = 20;
inline constexpr unsigned BadProtocol = 22;
inline constexpr unsigned AdapterNotInstalled = 26;
inline constexpr unsigned AdapterInfoFailed = 27;

inline constexpr unsigned RouteCommandFailed = 33;
inline constexpr unsigned RouteFinding = 34;
inline constexpr unsigned RouteBest = 35;
inline constexpr unsigned RouteConflict = 36;
inline constexpr unsigned RouteNotFound = 37;
inline constexpr unsigned RouteExamining = 38;

inline constexpr unsigned IsakmpFailed = 51;
inline constexpr unsigned NoIkehostd = 52;
inline constexpr unsigned NoTunmgrd = 54;
inline constexpr unsigned UnhandledIpc = 56;
inline constexpr unsigned NoServerEnd = 57;
inline constexpr unsigned Resynchronizing = 60;
inline constexpr unsigned InvalidMessage = 61;
inline constexpr unsigned NoService = 63;
inline constexpr unsigned ServiceNotStarted = 64;
inline constexpr unsigned ReloadFailed = 66;
inline constexpr unsigned StartupFailed = 67;
inline constexpr unsigned InitialWait = 69;

inline constexpr unsigned GatewayNotDefined = 80;
inline constexpr unsigned GatewayDefined = 81;
inline constexpr unsigned GatewayLocal = 82;
inline constexpr unsigned AddressTooLong = 83;
inline constexpr unsigned BadAddress = 85;
inline constexpr unsigned NoAddresses = 86;
inline constexpr unsigned NoVpnAdapter = 87;
inline constexpr unsigned Unreachable = 88;

inline constexpr unsigned TunnelNotDefined = 96;
inline constexpr unsigned TunnelDefined = 97;
inline constexpr unsigned TransportMode = 99;
inline constexpr unsigned TunnelNotModifiable = 100;
inline constexpr unsigned TunnelEnabled = 101;
inline constexpr unsigned TunnelDisabled = 102;
inline constexpr unsigned BadNetmask = 104;
inline constexpr unsigned TunnelConflict = 106;

inline constexpr unsigned BadMode = 128;
inline constexpr unsigned BadAuth = 129;
inline constexpr unsigned BadEncryption = 130;
inline constexpr unsigned BadCompression = 131;
inline constexpr unsigned BadGroup = 132;
inline constexpr unsigned KeyTooShort = 133;
inline constexpr unsigned KeyTooLong = 134;
inline constexpr unsigned BadPhase1Id = 136;
inline constexpr unsigned Phase1IdAddress = 137;
inline constexpr unsigned Phase1IdTooLong = 138;
inline constexpr unsigned CommentTooLong = 139;
inline constexpr unsigned BadGatewayType = 140;
inline constexpr unsigned AhWithEncryption = 141;
inline constexpr unsigned BadIkeSettings = 142;
inline constexpr unsigned UnderscoreName = 143;
inline constexpr unsigned StrongName = 144;
inline constexpr unsigned VeryStrongName = 145;

inline constexpr unsigned IkeNotDefined = 160;
inline constexpr unsigned IkeInvalid = 161;
inline constexpr unsigned IkeDefined = 162;
inline constexpr unsigned VpnNotModifiable = 163;
inline constexpr unsigned IkeInUse = 164;
inline constexpr unsigned BadPolicyName = 165;
inline constexpr unsigned VpnNotDefined = 176;
inline constexpr unsigned VpnInvalid = 177;
inline constexpr unsigned VpnDefined = 178;
inline constexpr unsigned IkeNotModifiable = 179;
inline constexpr unsigned VpnInUse = 181;

inline constexpr unsigned IdleTimerFired = 208;
inline constexpr unsigned DialerDisconnect = 209;
inline constexpr unsigned DatabaseChanged = 210;
inline constexpr unsigned XauthFailed = 212;

inline constexpr unsigned FileOpen = 240;
inline constexpr unsigned FileWrite = 241;
inline constexpr unsigned FileRead = 242;
inline constexpr unsigned FileDelete = 243;
inline constexpr unsigned NoDataFile = 245;
inline constexpr unsigned BadFileVersion = 246;
inline constexpr unsigned CorruptDatabase = 247;
inline constexpr unsigned BadKey = 248;
inline constexpr unsigned TamperedData = 249;
inline constexpr unsigned UnsupportedEncryption = 250;

inline constexpr unsigned NoMemory = 272;
inline constexpr unsigned MutexNotCreated = 273;
inline constexpr unsigned MutexNotReleased = 274;
inline constexpr unsigned EventNotCreated = 275;
inline constexpr unsigned ObjectNotDestroyed = 277;
inline constexpr unsigned NoThread = 279;

inline constexpr unsigned AuthBadMethod = 768;
inline constexpr unsigned AuthDuplicate = 769;
inline constexpr unsigned AuthFailedText = 771;
inline constexpr unsigned AuthBegin = 773;
inline constexpr unsigned AuthTerminate = 774;
inline constexpr unsigned AuthFinished = 775;
inline constexpr unsigned AuthText = 784;
inline constexpr unsigned AuthViaAce = 785;
inline constexpr unsigned AuthViaCryptocard = 786;
inline constexpr unsigned AuthViaGatewayPassword = 787;
inline constexpr unsigned AuthViaNtDomain = 788;
inline constexpr unsigned AuthViaSkey = 789;
inline constexpr unsigned AuthViaDefault = 790;
inline constexpr unsigned AuthViaToken = 791;
inline constexpr unsigned NewPin = 816;
inline constexpr unsigned NewPinPress = 817;
inline constexpr unsigned PinProposed = 818;
inline constexpr unsigned PinRejected = 819;
inline constexpr unsigned PinWait = 820;
inline constexpr unsigned CertLoginFailed = 832;
inline constexpr unsigned TokenOpenFailed = 848;
inline constexpr unsigned TokenLogonFailed = 849;
inline constexpr unsigned TokenNoResponse = 850;
inline constexpr unsigned TokenBadChallenge = 851;
inline constexpr unsigned TokenFallback = 852;
inline constexpr unsigned SkeyBadChallenge = 864;
inline constexpr unsigned SkeyPrompt = 865;
inline constexpr unsigned SkeyExpired = 866;
inline constexpr unsigned CertPasswordPrompt = 867;

inline constexpr unsigned ModuleVantaapi = 1056;
inline constexpr unsigned ModuleIkehostd = 1057;
inline constexpr unsigned ModuleDriver = 1058;
inline constexpr unsigned ModuleAuth = 1059;
inline constexpr unsigned ModuleVantaroute = 1060;
inline constexpr unsigned ModuleIdleTimer = 1061;
inline constexpr unsigned ModuleServices = 1062;

inline constexpr unsigned DownloadedTunnel = 1157;
inline constexpr unsigned AddressConflict = 1161;

inline constexpr unsigned kShortForm = 2048;
}  // namespace rc

// Trace levels: a trace is written when its level and the log mask share a bit.
namespace level {
inline constexpr unsigned Detail = 1;
inline constexpr unsigned Progress = 4;
inline constexpr unsigned Error = 8;
inline constexpr unsigned Validation = 24;
inline constexpr unsigned ApiEntry = 0x40000000;
}  // namespace level

// The text of a string-table entry, or "" when the table has none. Never freed by the caller.
VANTAAPI_EXPORT const char* VantaText(unsigned id);

}  // namespace korvell::vantaapi
