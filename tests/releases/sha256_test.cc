/*
 * Checks the SHA-256 wrapper against known digests, then that feeding it in pieces, reusing it
 * after a digest and moving it give the same result as one call.
 */
#include "internal/releases/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace updater::releases {
namespace {

TEST(Sha256, GivesTheKnownLowerCaseDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingInPiecesEqualsOneShotAndStartsAfreshAfterADigest) {
  const std::string text(100000, 'q');
  Sha256 hash;
  // 4099 is not a multiple of the 64-byte hash block, so the pieces end at shifting places within
  // a block; substr shortens the last one to 1624 bytes.
  for (std::size_t i = 0; i < text.size(); i += 4099) hash.Update(std::string_view(text).substr(i, 4099));
  EXPECT_EQ(hash.HexDigest(), Sha256Hex(text));
  hash.Update("abc");
  EXPECT_EQ(hash.HexDigest(), Sha256Hex("abc"));
}

TEST(Sha256, MovingCarriesTheStateAndMoveAssignmentFreesTheOldOne) {
  Sha256 first;
  first.Update("a");
  Sha256 second(std::move(first));
  second.Update("bc");
  Sha256 third;
  third.Update("ignored");
  third = std::move(second);  // the leak checker of the sanitizer build sees a lost state
  EXPECT_EQ(third.HexDigest(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace updater::releases
