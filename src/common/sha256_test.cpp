/*
 * Checks Sha256 against known digests, feeding each input in pieces of 1, 7 and 64 bytes; 64
 * exceeds every input here, so that round passes each input in one call.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// Published SHA-256 test vectors, given whole and in uneven pieces.
TEST(Sha256, MatchesThePublishedVectorsInAnyPieces) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
      auto sha = Sha256::start();
      ASSERT_TRUE(sha.ok());
      // The last piece may be short: for "abc" in pieces of 7, min(7, 3) gives 3. The empty input
      // makes no update call at all, so hex() must give the digest of nothing.
      for (std::size_t at = 0; at < c.input.size(); at += piece)
        sha->update(c.input.data() + at, std::min(piece, c.input.size() - at));
      EXPECT_EQ(sha->hex(), c.digest) << "«" << c.input << "» in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace korvel
