#include "mobile/vpnconsole/core/certificates.h"

#include <cstring>

#include "kits/certutil/certutil.h"
#include "mobile/vpnconsole/core/strings.h"

namespace korvell::console {
namespace {

template <std::size_t N>
QString text_of(const char (&field)[N]) {
    return QString::fromUtf8(field, static_cast<qsizetype>(strnlen(field, N)));
}

class KitCertificates final : public Certificates {
  public:
    bool is_default() override { return certutil::util_is_default_entrust() != 0; }
    bool relogin(const std::string& password) override {
        return certutil::util_relogin_entrust(password.empty() ? nullptr : password.c_str()) >= 0;
    }
    std::optional<CertificateFields> show(bool ca) override {
        auto info = std::make_unique<certutil::CertInfo>();
        std::memset(info.get(), 0, sizeof *info);
        const int result = ca ? certutil::util_get_ca_certificate(info.get())
                              : certutil::util_get_my_certificate(info.get());
        if (result < 0)
            return std::nullopt;
        return CertificateFields{text_of(info->version),        text_of(info->issuer_dn),
                                 text_of(info->subject_dn),     text_of(info->subject_cn),
                                 text_of(info->distr_point),    text_of(info->not_valid_before),
                                 text_of(info->not_valid_after)};
    }
    bool configure(const std::string& password, const std::string& profile) override {
        return certutil::util_configure_entrust(password.c_str(), profile.c_str()) >= 0;
    }
    void reset_default() override { certutil::util_reset_entrust_default(); }
    QString error() override {
        const char* text = certutil::util_get_error();
        return text == nullptr ? QString() : QString::fromUtf8(text);
    }
};

class SampleCertificates final : public Certificates {
  public:
    bool is_default() override { return true; }
    bool relogin(const std::string&) override { return true; }
    std::optional<CertificateFields> show(bool ca) override {
        if (ca)
            return CertificateFields{"3", "CN=Example CA,O=Example", "CN=Example CA,O=Example", "Example CA",
                                     "",  "2026-01-01 00:00:00",     "2036-01-01 00:00:00"};
        return CertificateFields{"3",
                                 "CN=Example CA,O=Example",
                                 "CN=alice,OU=Staff,O=Example",
                                 "alice",
                                 "CN=CRL1,CN=Example CA,O=Example",
                                 "2026-01-01 00:00:00",
                                 "2028-01-01 00:00:00"};
    }
    bool configure(const std::string&, const std::string&) override { return true; }
    void reset_default() override {}
    QString error() override { return {}; }
};

}  // namespace

std::unique_ptr<Certificates> make_sample_certificates() {
    return std::make_unique<SampleCertificates>();
}

std::unique_ptr<Certificates> make_kit_certificates() {
    return std::make_unique<KitCertificates>();
}

QString configure_failure_text(const QString& kit_error) {
    if (kit_error.contains(QLatin1String("Incorrect Password supplied")))
        return gui_text(Str::CertPasswordInvalid);
    return kit_error;
}

}  // namespace korvell::console
