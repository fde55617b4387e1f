/*
 * Checks Sha256Hex against fixed digests, written as 64 lowercase hexadecimal characters, for
 * inputs from zero bytes up to one million.
 */
#include "install/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256HexTest, MatchesKnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Embedded NUL bytes are hashed like any other byte.
        {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const Case& c : cases) {
        // The failure message gives the size instead of the input, because one input is a million
        // characters long and another is a single NUL byte.
        EXPECT_EQ(velmora::inference::Sha256Hex(c.input), c.digest) << "input size " << c.input.size();
    }
}

}  // namespace
