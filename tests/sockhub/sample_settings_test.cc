// The sample settings file the kit installs: as shipped it means every
// default, and each setting it shows, once its line is uncommented, is one the
// transport accepts, with the value the comment describes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "sockhub/settings.h"

namespace sockhub {
namespace {

std::string ReadSample() {
  std::ifstream in(VEXA_SOCKHUB_SAMPLE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SampleSettingsTest, AsShippedEveryLineIsACommentAndEverySettingItsDefault) {
  const std::string text = ReadSample();
  ASSERT_FALSE(text.empty()) << VEXA_SOCKHUB_SAMPLE;
  const LoadedSettings loaded = ParseSettings(text, "sample", "base");
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_TRUE(loaded.settings.tls);
  EXPECT_TRUE(loaded.settings.ca_file.empty());
  EXPECT_TRUE(loaded.settings.server_name.empty());
  EXPECT_EQ(loaded.settings.connect_timeout, std::chrono::milliseconds(10000));
}

TEST(SampleSettingsTest, EachSettingShownIsAccepted) {
  // "#key = value" lines are the settings the sample shows.
  const std::regex shown("^#([a-z_]+ = )", std::regex::multiline);
  const std::string text = std::regex_replace(ReadSample(), shown, "$1");
  const std::regex setting("^[a-z_]+ = ", std::regex::multiline);
  const auto settings = std::distance(std::sregex_iterator(text.begin(), text.end(), setting),
                                      std::sregex_iterator());
  EXPECT_EQ(settings, 4) << text;
  const LoadedSettings loaded = ParseSettings(text, "sample", "base");
  ASSERT_FALSE(loaded.error) << *loaded.error;
  EXPECT_TRUE(loaded.settings.tls);
  EXPECT_EQ(loaded.settings.ca_file, std::filesystem::path("base/ca.pem"));
  EXPECT_EQ(loaded.settings.server_name, "chat.example.org");
  EXPECT_EQ(loaded.settings.connect_timeout, std::chrono::milliseconds(10000));
}

}  // namespace
}  // namespace sockhub
