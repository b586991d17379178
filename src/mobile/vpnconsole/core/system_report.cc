#include "mobile/vpnconsole/core/system_report.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

#include "mobile/vpnconsole/core/addresses.h"
#include "mobile/vpnconsole/core/fields.h"
#include "mobile/vpnconsole/core/records.h"
#include "mobile/vpnconsole/core/strings.h"
#include "platform/addresses.h"
#include "platform/routes.h"
#include "platform/system_version.h"

namespace korvell::console {
namespace {

namespace rc = vantaapi::rc;

struct Status {
    std::uint32_t value;
    Str text;
};
constexpr Status kStatuses[] = {
    {0x00000000u, Str::StatusOk},     {0x00000103u, Str::StatusPending},   {0x40010009u, Str::StatusLineDown},
    {0x40010008u, Str::StatusLineUp}, {0xC0011000u, Str::DriverOpenError},
};
constexpr std::uint32_t kMediaEthernet = 1;
constexpr std::uint32_t kMediaTokenRing = 2;
constexpr std::uint32_t kMediaFddi = 3;
constexpr int kRouteTimeoutMs = 5000;

// "  Debian GNU/Linux 12 (bookworm) (Version: Linux 6.1.0 #1 SMP ...)", and a blank line.
QString os_line() {
    const auto system = platform::system_description();
    if (!system)
        return {};
    return QStringLiteral("  %1 (Version: %2 %3 %4)\n\n")
        .arg(QString::fromUtf8(system->name), QString::fromLocal8Bit(system->kernel),
             QString::fromLocal8Bit(system->release), QString::fromLocal8Bit(system->version));
}

QString interfaces_section() {
    QString text = gui_text(Str::ReportBindings);
    const auto links = platform::list_links();
    if (!links)
        return text + QLatin1Char('\n');
    for (const auto& link : *links) {
        if (link.loopback)
            continue;
        for (const auto& address : link.addresses)
            text += QStringLiteral("  %1\t%2\n")
                        .arg(QString::fromLocal8Bit(link.name), dotted_text(address.address));
    }
    return text + QLatin1Char('\n');
}

}  // namespace

QString adapter_status_text(std::uint32_t status) {
    for (const auto& s : kStatuses)
        if (s.value == status)
            return gui_text(s.text);
    return QStringLiteral("0x%1").arg(status, 0, 16);
}

QString media_text(const QString& adapter_name, std::uint32_t media_type) {
    if (adapter_name.startsWith(QLatin1String("ndiswan"), Qt::CaseInsensitive) ||
        adapter_name.startsWith(QLatin1String("ppp"), Qt::CaseInsensitive))
        return gui_text(Str::MediaPpp);
    switch (media_type) {
        case kMediaEthernet:
            return gui_text(Str::MediaEthernet);
        case kMediaTokenRing:
            return gui_text(Str::MediaTokenRing);
        case kMediaFddi:
            return gui_text(Str::MediaFddi);
        default:
            return QString::number(media_type);
    }
}

QString system_report(Api& api, const ReportSources& sources) {
    QString text = sources.version_text + QStringLiteral("\n") + sources.second_text + QStringLiteral("\n\n");
    text += gui_text(Str::SystemSection) + os_line();
    text += interfaces_section();
    if (sources.routes)
        text += sources.routes();
    text += gui_text(Str::ProductSection);
    for (auto adapter : list_adapters(api)) {
        VantaAdapterStatus status{};
        if (api.GetStatistics(&adapter, &status) != rc::Success)
            break;
        const QString name = field_qstring(adapter.name);
        text += gui_text(Str::ReportAdapter, name);
        text += gui_text(Str::ReportGeneralStatus, adapter_status_text(status.interfaceStatus));
        text += gui_text(Str::ReportIpAddress, dotted_text(status.address));
        text += gui_text(Str::ReportMediaInUse, media_text(name, status.hardwareMediaType));
        const std::pair<Str, std::uint64_t> counters[] = {
            {Str::ReportPacketsIn, status.packetsReceived},
            {Str::ReportPacketsOut, status.packetsSent},
            {Str::ReportBytesIn, status.bytesReceived},
            {Str::ReportBytesOut, status.bytesSent},
            {Str::ReportTunnelPacketsIn, status.tunnelPacketsReceived},
            {Str::ReportTunnelPacketsOut, status.tunnelPacketsSent},
            {Str::ReportTunnelBytesIn, status.tunnelBytesReceived},
            {Str::ReportTunnelBytesOut, status.tunnelBytesSent},
        };
        for (const auto& [label, value] : counters)
            text += gui_text(label, QString::number(value));
        text += QLatin1Char('\n');
    }
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

QString route_table() {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    const auto program = platform::route_table_program();
    QStringList arguments;
    for (auto argument = program.begin() + 1; argument != program.end(); ++argument)
        arguments << QString::fromStdString(*argument);
    tool.start(QString::fromStdString(program.front()), arguments);
    if (!tool.waitForFinished(kRouteTimeoutMs))
        return {};
    return QStringLiteral("Routes:\n") + QString::fromLocal8Bit(tool.readAll()) + QLatin1Char('\n');
}

void reset_counters(Api& api) {
    for (auto adapter : list_adapters(api))
        api.ClearStatistics(&adapter);
    api.ClearDriverStatistics();
}

}  // namespace korvell::console
