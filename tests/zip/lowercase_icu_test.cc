// The generated lower case table against ICU, for every code point. ICU is
// needed only here: the program uses the table on every platform.
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <gtest/gtest.h>

#include "internal/zip/entry_rules.h"

namespace updater {
namespace {

TEST(SimpleLowercase, MatchesIcuForEveryCodePoint) {
  // Both must speak the same Unicode version; the table was made from 15.0.
  UVersionInfo version;
  u_getUnicodeVersion(version);
  ASSERT_EQ(version[0], 15) << "regenerate the table with scripts/gen_lowercase.py for this Unicode version";
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto expected = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (SimpleLowercase(c) != expected && ++differences <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c) << ": table gives "
                    << static_cast<std::uint32_t>(SimpleLowercase(c)) << ", ICU "
                    << static_cast<std::uint32_t>(expected);
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace updater
