// libsodium as every build links it (a shared library on Linux, a static
// one built from Debian's source for Windows): it starts, its system
// random source works, and the two primitives the session layer is built
// on agree with themselves: X25519 key agreement and ChaCha20-Poly1305
// sealing, whose tag rejects any changed byte.
#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

TEST(Sodium, KeyAgreementGivesBothSidesTheSameSecret)
{
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, crypto_scalarmult_SCALARBYTES> a{}, b{};
    std::array<unsigned char, crypto_scalarmult_BYTES> a_pub{}, b_pub{}, at_a{}, at_b{};
    randombytes_buf(a.data(), a.size());
    randombytes_buf(b.data(), b.size());
    EXPECT_NE(a, b) << "the random source repeats itself";
    ASSERT_EQ(crypto_scalarmult_base(a_pub.data(), a.data()), 0);
    ASSERT_EQ(crypto_scalarmult_base(b_pub.data(), b.data()), 0);
    ASSERT_EQ(crypto_scalarmult(at_a.data(), a.data(), b_pub.data()), 0);
    ASSERT_EQ(crypto_scalarmult(at_b.data(), b.data(), a_pub.data()), 0);
    EXPECT_EQ(at_a, at_b);
}

TEST(Sodium, SealedDatagramOpensOnlyUnchanged)
{
    ASSERT_GE(sodium_init(), 0);
    unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
    unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {7};
    crypto_aead_chacha20poly1305_ietf_keygen(key);
    const unsigned char header[] = "header";
    const unsigned char message[] = "a reliable message";
    unsigned char sealed[sizeof message + crypto_aead_chacha20poly1305_ietf_ABYTES];
    unsigned long long sealed_len = 0;
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(sealed, &sealed_len, message, sizeof message,
                                                        header, sizeof header, nullptr, nonce, key),
              0);
    ASSERT_EQ(sealed_len, sizeof sealed);
    EXPECT_NE(std::memcmp(sealed, message, sizeof message), 0);

    auto opens = [&](const unsigned char* s, const unsigned char* h) {
        unsigned char opened[sizeof message];
        unsigned long long opened_len = 0;
        const bool ok = crypto_aead_chacha20poly1305_ietf_decrypt(opened, &opened_len, nullptr, s,
                                                                  sealed_len, h, sizeof header,
                                                                  nonce, key) == 0;
        return ok && opened_len == sizeof message && std::memcmp(opened, message, sizeof message) == 0;
    };
    EXPECT_TRUE(opens(sealed, header));
    unsigned char changed[sizeof sealed];
    for (size_t i = 0; i < sizeof sealed; ++i) {
        std::memcpy(changed, sealed, sizeof sealed);
        changed[i] ^= 1;
        EXPECT_FALSE(opens(changed, header)) << "byte " << i << " changed";
    }
    unsigned char other_header[sizeof header];
    std::memcpy(other_header, header, sizeof header);
    other_header[0] ^= 1;
    EXPECT_FALSE(opens(sealed, other_header));
}

}  // namespace
