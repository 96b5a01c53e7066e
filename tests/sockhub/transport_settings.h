// Settings for the real transport in a test program: the text of a
// sockhub.conf in a file of the process's own, named by SOCKHUB_CONF for
// every socket the factory makes from then on.
#ifndef VEXA_TESTS_SOCKHUB_TRANSPORT_SETTINGS_H_
#define VEXA_TESTS_SOCKHUB_TRANSPORT_SETTINGS_H_

#include <filesystem>
#include <string>

namespace sockhub::testing {

// Writes `text` and points SOCKHUB_CONF at it; returns the file. The file is
// removed when the process ends.
std::filesystem::path UseTransportSettings(const std::string& text);
// Unsets SOCKHUB_CONF.
void ForgetTransportSettings();

// The settings line that trusts `authority` (a PEM file).
std::string TrustLine(const std::filesystem::path& authority);

}  // namespace sockhub::testing

#endif  // VEXA_TESTS_SOCKHUB_TRANSPORT_SETTINGS_H_
