// The user's certificate profile as the Configure Certificate dialog reaches it: through the
// kit's certificate utilities, or a stand-in for the gallery and the tests.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>

namespace korvell::console {

struct CertificateFields {
    QString version, issuer, subject, common_name, distribution_point, valid_from, valid_through;
};

class Certificates {
  public:
    virtual ~Certificates() = default;
    virtual bool is_default() = 0;
    // False when the profile does not open with this password (empty: the default profile's).
    virtual bool relogin(const std::string& password) = 0;
    // The user's (or the CA's) certificate; nullopt with error() set.
    virtual std::optional<CertificateFields> show(bool ca) = 0;
    // Switches to a profile file; false with error() set.
    virtual bool configure(const std::string& password, const std::string& profile) = 0;
    virtual void reset_default() = 0;
    virtual QString error() = 0;
};

std::unique_ptr<Certificates> make_kit_certificates();
// A profile with a fixed certificate, for the gallery.
std::unique_ptr<Certificates> make_sample_certificates();

// The text of a failed configure: "Incorrect Password supplied" becomes message 405.
QString configure_failure_text(const QString& kit_error);

}  // namespace korvell::console
