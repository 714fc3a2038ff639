/*
 * Implements RSA over fixed 192-bit numbers, a key context driven by a shared password, and two
 * stream adaptors that encrypt on the way out and decrypt on the way in. The number routines build
 * on each other: modular power rests on modular multiply, and the modular inverse on Euclid's
 * algorithm. A password has to be set first, because the exponent and both masks come from it;
 * then the receiver makes its key pair and the sender loads the published key. The writer gathers
 * plaintext until its buffer is full or flushed, while the reader decrypts whole blocks and hands
 * out the bytes as asked.
 */
#include "common/base/codec/rsa96_crypt.h"

#include <cstring>
#include <string>

#include "common/base/codec/crc32.h"
#include "common/base/codec/mcl_randomizer.h"
#include "common/base/text/vsl_charset.h"

namespace Orvix {

namespace {

using Number = RSA96Number;
constexpr uint32_t kWords = RSA96Number::WORDS;

// Must stay in ascending order: both primality tests return true at the first base that reaches n,
// which is right only if every smaller base has already been tried.
constexpr uint32_t kPrimeBases[] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29,
                                    31, 37, 41, 43, 47, 53, 59, 61, 67, 71};

// The masks are affine functions of the CRC-32 register of the password:
// word = register * multiplier + addend (modulo 2^32); the first word of
// mask B is the CRC-32 itself.
constexpr uint32_t kMaskAMultiplier[3] = {0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du};
constexpr uint32_t kMaskAAddend[3] = {0x27D4EB2Fu, 0x165667B1u, 0xD3A2646Cu};
constexpr uint32_t kMaskBMultiplier[2] = {0xFD7046C5u, 0x2545F491u};
constexpr uint32_t kMaskBAddend[2] = {0xB55A4F09u, 0x4F1BBCDCu};

bool Bit(const Number& a, uint32_t i) {
    return ((a.m_nWords[i / 32] >> (i % 32)) & 1) != 0;
}

// Index of the highest set bit plus one (0 for zero).
uint32_t BitLength(const Number& a) {
    // The index is signed so that the loop can end below 0. __builtin_clz is undefined for 0, so
    // only a nonzero word reaches it. With word 1 equal to 1 and the higher words 0, the result is
    // 32 + 32 - 31 = 33.
    for (int i = kWords - 1; i >= 0; --i) {
        if (a.m_nWords[i] != 0) {
            return uint32_t(i) * 32 + 32 - uint32_t(__builtin_clz(a.m_nWords[i]));
        }
    }
    return 0;
}

// Shifts left by one; returns the bit shifted out.
uint32_t ShiftLeft1(Number& a) {
    uint32_t nCarry = 0;
    for (uint32_t i = 0; i < kWords; ++i) {
        uint32_t w = a.m_nWords[i];
        a.m_nWords[i] = (w << 1) | nCarry;
        nCarry = w >> 31;
    }
    return nCarry;
}

void ShiftRight1(Number& a) {
    for (uint32_t i = 0; i < kWords; ++i) {
        // Going upwards, the next word is read before its own turn to be shifted, so its lowest
        // bit is still the original one.
        uint32_t nNext = i + 1 < kWords ? a.m_nWords[i + 1] : 0;
        a.m_nWords[i] = (a.m_nWords[i] >> 1) | (nNext << 31);
    }
}

bool FitsIn96(const Number& a) {
    return a.m_nWords[3] == 0 && a.m_nWords[4] == 0 && a.m_nWords[5] == 0;
}

// The remainder of any a by m below 2^96, a word at a time.
Number RemainderSmall(const Number& a, const Number& m) {
    unsigned __int128 M = (unsigned __int128)m.m_nWords[0] |
                          ((unsigned __int128)m.m_nWords[1] << 32) |
                          ((unsigned __int128)m.m_nWords[2] << 64);
    unsigned __int128 r = 0;
    for (int i = kWords - 1; i >= 0; --i) {
        // r is below M and M is below 2^96, so r shifted by 32 bits stays below 2^128 and loses
        // nothing. M must not be 0 here; Remainder sends that case to Divide.
        r = ((r << 32) | a.m_nWords[i]) % M;
    }
    Number out{};
    out.m_nWords[0] = uint32_t(r);
    out.m_nWords[1] = uint32_t(r >> 32);
    out.m_nWords[2] = uint32_t(r >> 64);
    return out;
}

Number Remainder(const Number& a, const Number& m) {
    if (FitsIn96(m) && !m.IsZero()) {
        return RemainderSmall(a, m);
    }
    Number q, r;
    RSA96Number::Divide(a, m, &q, &r);
    return r;
}

Number Utf8Crc(const char16_t* pwsz, bool* pEmpty) {
    std::string strUtf8;
    if (pwsz != nullptr) {
        int nBytes = vslUnicodeToUTF8(pwsz, -1, nullptr, 0);
        // The count includes the terminator, so 1 stands for an empty string, and the resize after
        // the conversion drops that last byte again.
        if (nBytes > 1) {
            strUtf8.resize(size_t(nBytes));
            vslUnicodeToUTF8(pwsz, -1, strUtf8.data(), nBytes);
            strUtf8.resize(size_t(nBytes - 1));
        }
    }
    *pEmpty = strUtf8.empty();
    MirelCL::CRC32Context crc;
    crc.m_nRegister = 0xFFFFFFFF;
    crc.Update(strUtf8.data(), uint32_t(strUtf8.size()));
    return Number::FromU64(crc.GetCRC());
}

}  // namespace

// ---------------------------------------------------------------- numbers

Number RSA96Number::FromBytes(const uint8_t* p, uint32_t nBytes) {
    Number r{};
    // Bytes past the 24 that the number holds are ignored, and words that the input does not reach
    // stay 0.
    for (uint32_t i = 0; i < nBytes && i < 4 * kWords; ++i) {
        r.m_nWords[i / 4] |= uint32_t(p[i]) << (8 * (i % 4));
    }
    return r;
}

void RSA96Number::ToBytes(uint8_t* p, uint32_t nBytes) const {
    for (uint32_t i = 0; i < nBytes; ++i) {
        // Positions past the number's 24 bytes are filled with 0. A shorter buffer receives the
        // low bytes and the high part is dropped without notice.
        p[i] = i < 4 * kWords ? uint8_t(m_nWords[i / 4] >> (8 * (i % 4))) : 0;
    }
}

int RSA96Number::CompareSmall(uint32_t nValue) const {
    for (uint32_t i = kWords - 1; i > 0; --i) {
        if (m_nWords[i] != 0) {
            return 1;
        }
    }
    return m_nWords[0] < nValue ? -1 : m_nWords[0] > nValue ? 1 : 0;
}

int RSA96Number::FirstDifference(const Number& other) const {
    for (int i = kWords - 1; i >= 0; --i) {
        if (m_nWords[i] != other.m_nWords[i]) {
            return i;
        }
    }
    return -1;
}

bool RSA96Number::GreaterThan(const Number& other) const {
    int i = FirstDifference(other);
    return i >= 0 && m_nWords[i] > other.m_nWords[i];
}

uint32_t RSA96Number::Add(const Number& other) {
    uint64_t nCarry = 0;
    for (uint32_t i = 0; i < kWords; ++i) {
        uint64_t s = uint64_t(m_nWords[i]) + other.m_nWords[i] + nCarry;
        m_nWords[i] = uint32_t(s);
        nCarry = s >> 32;
    }
    return uint32_t(nCarry);
}

uint32_t RSA96Number::Subtract(const Number& other) {
    uint32_t nBorrow = 0;
    for (uint32_t i = 0; i < kWords; ++i) {
        // A negative difference wraps around in 64 bits and sets the top bit, which becomes the
        // borrow. 0 - 1 gives 2^64 - 1: the word becomes 0xFFFFFFFF and the borrow 1.
        uint64_t d = uint64_t(m_nWords[i]) - other.m_nWords[i] - nBorrow;
        m_nWords[i] = uint32_t(d);
        nBorrow = uint32_t(d >> 63);
    }
    return nBorrow;
}

void RSA96Number::Decrement() {
    for (uint32_t i = 0; i < kWords; ++i) {
        // Tests the value before the decrement: a word of 0 turns into 0xFFFFFFFF and the borrow
        // moves on to the next word. For 2^32, word 0 wraps and word 1 goes from 1 to 0, which
        // ends the loop. Zero itself wraps to 2^192 - 1.
        if (m_nWords[i]-- != 0) {
            break;
        }
    }
}

void RSA96Number::Negate() {
    for (uint32_t& w : m_nWords) {
        w = ~w;
    }
    Add(FromU64(1));
}

// With an offset above 0, a must not be this same number, as its words would be overwritten before
// they are read.
void RSA96Number::AddProduct(const Number& a, uint32_t nWord, uint32_t nOffset) {
    uint64_t nCarry = 0;
    for (uint32_t i = 0; i + nOffset < kWords; ++i) {
        // Cannot overflow: (2^32 - 1)^2 plus two further values of at most 2^32 - 1 is exactly
        // 2^64 - 1.
        uint64_t t = uint64_t(a.m_nWords[i]) * nWord + m_nWords[i + nOffset] + nCarry;
        m_nWords[i + nOffset] = uint32_t(t);
        nCarry = t >> 32;
    }
}

Number RSA96Number::Multiply(const Number& a, const Number& b) {
    Number r{};
    for (uint32_t j = 0; j < kWords; ++j) {
        if (b.m_nWords[j] != 0) {
            r.AddProduct(a, b.m_nWords[j], j);
        }
    }
    return r;
}

void RSA96Number::Divide(const Number& a, const Number& b, Number* pQuotient, Number* pRemainder) {
    Number q{}, r{};
    if (b.IsZero()) {
        *pQuotient = q;
        *pRemainder = a;
        return;
    }
    // Long division in binary, highest bit first. For 7 / 3 the remainder runs 1, then 3 reduced
    // to 0 (quotient bit 1 set), then 1, which gives quotient 2 and remainder 1.
    for (int i = int(BitLength(a)) - 1; i >= 0; --i) {
        uint32_t nOut = ShiftLeft1(r);
        r.m_nWords[0] |= Bit(a, uint32_t(i)) ? 1u : 0u;
        // r was below b before the shift, so it is now below 2b and one subtraction is enough. If
        // the shift pushed a bit out, r really is above b although its words may look smaller; the
        // subtraction modulo 2^192 still gives the right value.
        if (nOut != 0 || !b.GreaterThan(r)) {
            r.Subtract(b);
            q.m_nWords[i / 32] |= 1u << (i % 32);
        }
    }
    *pQuotient = q;
    *pRemainder = r;
}

Number RSA96Number::SignedRemainder(const Number& a, const Number& m) {
    if (!a.IsNegative()) {
        return Remainder(a, m);
    }
    // Works on the magnitude and then mirrors the result: for -7 modulo 5, 7 leaves 2 and 5 - 2 =
    // 3. A remainder of 0 is returned earlier, since mirroring it would give m, which is out of
    // range.
    Number n = a;
    n.Negate();
    Number r = Remainder(n, m);
    if (r.IsZero()) {
        return r;
    }
    Number out = m;
    out.Subtract(r);
    return out;
}

Number RSA96Number::ModMultiply(const Number& a, const Number& b, const Number& m) {
    Number x = Remainder(a, m);
    Number y = Remainder(b, m);
    if (FitsIn96(m)) {
        // Both below 2^96: the product is exact in 192 bits.
        return RemainderSmall(Multiply(x, y), m);
    }
    // Double and add, every step reduced.
    Number r{};
    for (int i = int(BitLength(y)) - 1; i >= 0; --i) {
        // r stays below m between steps, so doubling it or adding x gives less than 2m and a
        // single subtraction restores the range. The bit carried out counts as well, because m may
        // use all 192 bits.
        uint32_t nOut = ShiftLeft1(r);
        if (nOut != 0 || !m.GreaterThan(r)) {
            r.Subtract(m);
        }
        if (Bit(y, uint32_t(i))) {
            uint32_t nCarry = r.Add(x);
            if (nCarry != 0 || !m.GreaterThan(r)) {
                r.Subtract(m);
            }
        }
    }
    return r;
}

Number RSA96Number::ModPower(const Number& b, const Number& e, const Number& m) {
    // Reducing 1 makes the result 0 for a modulus of 1, even when the exponent is 0.
    Number r = Remainder(FromU64(1), m);
    Number base = Remainder(b, m);
    for (int i = int(BitLength(e)) - 1; i >= 0; --i) {
        // Squares for every exponent bit from the top and multiplies by the base where the bit is
        // set. For e = 5 (binary 101), r becomes b, then b^2, then b^4 * b = b^5.
        r = ModMultiply(r, r, m);
        if (Bit(e, uint32_t(i))) {
            r = ModMultiply(r, base, m);
        }
    }
    return r;
}

Number RSA96Number::ExtendedEuclid(const Number& a, const Number& b, Number* pX, Number* pY) {
    Number r0 = a, r1 = b;
    // Each pass keeps x0 * a + y0 * b = r0 and x1 * a + y1 * b = r1, modulo 2^192. The
    // coefficients can go negative and are then held in two's complement. With b = 0 the loop is
    // skipped and the result is a, with x = 1 and y = 0.
    Number x0 = FromU64(1), x1{};
    Number y0{}, y1 = FromU64(1);
    while (!r1.IsZero()) {
        Number q, r;
        Divide(r0, r1, &q, &r);
        r0 = r1;
        r1 = r;
        Number x = x0;
        x.Subtract(Multiply(q, x1));
        x0 = x1;
        x1 = x;
        Number y = y0;
        y.Subtract(Multiply(q, y1));
        y0 = y1;
        y1 = y;
    }
    *pX = x0;
    *pY = y0;
    return r0;
}

Number RSA96Number::ModInverse(const Number& a, const Number& m) {
    if (m.IsZero()) {
        return Number{};
    }
    Number x, y;
    Number g = ExtendedEuclid(Remainder(a, m), m, &x, &y);
    if (g.CompareSmall(1) != 0) {
        return Number{};
    }
    // The coefficient may be negative and has to be brought into 0 .. m - 1. For a = 3 and m = 7
    // Euclid gives x = -2, which becomes 5, and 3 * 5 = 15 leaves 1.
    return SignedRemainder(x, m);
}

bool RSA96Number::IsProbablePrime() const {
    if (CompareSmall(2) == 0) {
        return true;
    }
    if (CompareSmall(2) < 0 || (m_nWords[0] & 1) == 0) {
        return false;
    }
    // Writes n - 1 as s * 2^t with s odd. The loop ends because n is odd and above 2 here, so n -
    // 1 is not 0. For n = 13, s is 3 and t is 2; base 2 gives 2^3 = 8, and its square 64 leaves 12
    // = n - 1, so base 2 does not prove 13 composite.
    Number nMinus1 = *this;
    nMinus1.Decrement();
    Number s = nMinus1;
    uint32_t t = 0;
    while ((s.m_nWords[0] & 1) == 0) {
        ShiftRight1(s);
        ++t;
    }
    for (uint32_t nBase : kPrimeBases) {
        if (CompareSmall(nBase) <= 0) {
            return true;  // every base below n has been passed
        }
        Number x = ModPower(FromU64(nBase), s, *this);
        if (x.CompareSmall(1) == 0 || x == nMinus1) {
            continue;
        }
        bool bWitness = true;
        // Starts at 1 because the power s itself was compared above; at most t - 1 squarings
        // remain before the exponent would reach n - 1.
        for (uint32_t k = 1; k < t; ++k) {
            x = ModMultiply(x, x, *this);
            if (x == nMinus1) {
                bWitness = false;
                break;
            }
        }
        if (bWitness) {
            return false;
        }
    }
    return true;
}

uint64_t RSA96ModPower64(uint64_t b, uint64_t e, uint64_t m) {
    if (m == 0) {
        return 0;
    }
    // Both factors stay below m, hence below 2^64, so each product fits in 128 bits. The exponent
    // is consumed from its lowest bit, unlike in ModPower.
    unsigned __int128 r = 1 % m;
    unsigned __int128 base = b % m;
    while (e != 0) {
        if ((e & 1) != 0) {
            r = (r * base) % m;
        }
        base = (base * base) % m;
        e >>= 1;
    }
    return uint64_t(r);
}

bool RSA96IsProbablePrime64(uint64_t n) {
    if (n == 2) {
        return true;
    }
    if (n < 2 || (n & 1) == 0) {
        return false;
    }
    uint64_t s = n - 1;
    uint32_t t = 0;
    while ((s & 1) == 0) {
        s >>= 1;
        ++t;
    }
    // The same test as IsProbablePrime in native arithmetic; SetPassword uses it to find the
    // exponent.
    for (uint32_t nBase : kPrimeBases) {
        if (nBase >= n) {
            return true;
        }
        uint64_t x = RSA96ModPower64(nBase, s, n);
        if (x == 1 || x == n - 1) {
            continue;
        }
        bool bWitness = true;
        for (uint32_t k = 1; k < t; ++k) {
            x = uint64_t((unsigned __int128)x * x % n);
            if (x == n - 1) {
                bWitness = false;
                break;
            }
        }
        if (bWitness) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- context

VSLRuntimeClass RSA96CryptContext::m_RuntimeClass = {"Orvix::RSA96CryptContext", nullptr, nullptr};

RSA96CryptContext::RSA96CryptContext() : m_maskA{}, m_maskB{}, m_e{}, m_d{}, m_n{} {}

void RSA96CryptContext::SetPassword(const char16_t* pwszPassword) {
    uint32_t x = 0;
    if (pwszPassword != nullptr) {
        for (const char16_t* p = pwszPassword; *p != 0; ++p) {
            // XOR ignores the order of the characters, so "ab" and "ba" lead to the same exponent;
            // the masks do depend on the order, through the CRC.
            x ^= *p;
        }
    }
    // x has at most 16 bits, so setting bits 0 and 16 makes e odd and at least 65537. The search
    // then moves up to the next prime: "A" (0x41) starts at 65601 and ends at 65609, while a null
    // password gives 65537. Both sides must get the same e, so any change here breaks
    // compatibility with existing peers.
    uint64_t e = x | 0x10001u;
    while (!RSA96IsProbablePrime64(e)) {
        e += 2;
    }
    m_e = Number::FromU64(e);

    bool bEmpty = true;
    uint32_t nCrc = Utf8Crc(pwszPassword, &bEmpty).m_nWords[0];
    m_maskA = Number{};
    m_maskB = Number{};
    // For an empty password both masks stay 0, and the XOR steps then change nothing. A new
    // password does not touch n or d, so it has to be set before GenerateKey or SetPublicKey.
    if (!bEmpty) {
        uint32_t nRegister = ~nCrc;
        for (uint32_t k = 0; k < 3; ++k) {
            m_maskA.m_nWords[k] = nRegister * kMaskAMultiplier[k] + kMaskAAddend[k];
        }
        m_maskB.m_nWords[0] = nCrc;
        m_maskB.m_nWords[1] = nRegister * kMaskBMultiplier[0] + kMaskBAddend[0];
        m_maskB.m_nWords[2] = nRegister * kMaskBMultiplier[1] + kMaskBAddend[1];
    }
}

namespace {

// A random prime of exactly 48 bits.
Number DrawPrime() {
    for (;;) {
        MirelCL::MCLRandomizer random;
        random.Randomize();
        uint32_t r1 = random.QuickInt(0);
        uint32_t r2 = random.QuickInt(0);
        Number p{};
        // Bit 0 makes the candidate odd and bit 47 puts it at 2^47 or above. The product of two
        // such primes therefore lies between 2^94 and 2^96: it fits the 12-byte key and exceeds
        // any 11-byte block, which decryption needs to restore the block.
        p.m_nWords[0] = (r1 ^ (r2 >> 16)) | 1u;
        p.m_nWords[1] = (r2 >> 16) | 0x8000u;
        // A search that runs past 48 bits would give a modulus wider than
        // the 12 bytes that carry it: draw again.
        while (p.m_nWords[1] < 0x10000u) {
            if (p.IsProbablePrime()) {
                return p;
            }
            p.Add(Number::FromU64(2));
        }
    }
}

}  // namespace

bool RSA96CryptContext::MakeKeyPair(const Number& p, const Number& q) {
    // Exact, as both primes are below 2^48.
    Number n = Number::Multiply(p, q);
    Number p1 = p, q1 = q;
    p1.Decrement();
    q1.Decrement();
    Number phi = Number::Multiply(p1, q1);
    Number d = Number::ModInverse(m_e, phi);
    // ModInverse reports a missing inverse as 0; the multiplication then confirms that e * d
    // leaves 1 modulo phi. Nothing is stored before this point, so a failure keeps the previous
    // pair whole.
    if (d.IsZero() || Number::ModMultiply(m_e, d, phi).CompareSmall(1) != 0) {
        return false;
    }
    m_n = n;
    m_d = d;
    return true;
}

void RSA96CryptContext::GenerateKey(uint8_t pKey[KEY_BYTES]) {
    if (!HasExponent()) {
        std::memset(pKey, 0, KEY_BYTES);
        return;
    }
    for (;;) {
        Number p = DrawPrime();
        Number q = DrawPrime();
        // The primes must differ, because (p - 1)(q - 1) is the right phi only for distinct
        // primes.
        while (q == p) {
            q = DrawPrime();
        }
        if (MakeKeyPair(p, q)) {
            break;
        }
    }
    // The mask goes onto a copy; m_n stays unmasked, since DecryptBlock computes with it.
    Number published = m_n;
    for (uint32_t i = 0; i < 3; ++i) {
        published.m_nWords[i] ^= m_maskB.m_nWords[i];
    }
    published.ToBytes(pKey, KEY_BYTES);
}

void RSA96CryptContext::SetPublicKey(const uint8_t pKey[KEY_BYTES]) {
    // XOR with the same mask restores n, so mask B must already come from the sender's password.
    // The private exponent is left alone.
    m_n = Number::FromBytes(pKey, KEY_BYTES);
    for (uint32_t i = 0; i < 3; ++i) {
        m_n.m_nWords[i] ^= m_maskB.m_nWords[i];
    }
}

void RSA96CryptContext::EncryptBlock(const uint8_t pPlain[PLAIN_BYTES],
                                     uint8_t pCipher[CIPHER_BYTES]) const {
    Number c{};
    // The modular functions need a modulus other than 0; without one the power is skipped and the
    // block holds mask A alone.
    if (!m_n.IsZero()) {
        c = Number::ModPower(Number::FromBytes(pPlain, PLAIN_BYTES), m_e, m_n);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        c.m_nWords[i] ^= m_maskA.m_nWords[i];
    }
    c.ToBytes(pCipher, CIPHER_BYTES);
}

void RSA96CryptContext::DecryptBlock(const uint8_t pCipher[CIPHER_BYTES],
                                     uint8_t pPlain[PLAIN_BYTES]) const {
    Number c = Number::FromBytes(pCipher, CIPHER_BYTES);
    // Undoes the mask before the power, the reverse of the order in EncryptBlock.
    for (uint32_t i = 0; i < 3; ++i) {
        c.m_nWords[i] ^= m_maskA.m_nWords[i];
    }
    Number m{};
    if (!m_n.IsZero()) {
        m = Number::ModPower(c, m_d, m_n);
    }
    // Writes the low 11 bytes. For a block made with the matching key the value is below 2^88 and
    // nothing is cut off; with another key or password the output is simply different bytes, and
    // no error is reported.
    m.ToBytes(pPlain, PLAIN_BYTES);
}

// ---------------------------------------------------------------- sender

VSL_IMPLEMENT_DYNAMIC(MGLEncryptRSA96OutputStream, "Orvix::MGLEncryptRSA96OutputStream",
                      SSystem::SOutputStream, RSA96CryptContext)

MGLEncryptRSA96OutputStream::MGLEncryptRSA96OutputStream(SSystem::SOutputStream* pTarget)
    : m_pTarget(pTarget), m_nInputFill(0), m_bFailed(0) {
    std::memset(m_input, 0, sizeof(m_input));
    std::memset(m_output, 0, sizeof(m_output));
}

uint32_t MGLEncryptRSA96OutputStream::Write(const void* pBytes, uint32_t nCount) {
    if (m_pTarget == nullptr || !HasPublicKey() || m_bFailed != 0) {
        return 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(pBytes);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        uint32_t n = uint32_t(sizeof(m_input)) - m_nInputFill;
        if (n > nCount - nDone) {
            n = nCount - nDone;
        }
        std::memcpy(m_input + m_nInputFill, p + nDone, n);
        m_nInputFill += n;
        nDone += n;
        if (m_nInputFill == sizeof(m_input)) {
            for (uint32_t b = 0; b < BLOCKS; ++b) {
                EncryptBlock(m_input + b * PLAIN_BYTES, m_output + b * CIPHER_BYTES);
            }
            // Cleared before the write, so a refused batch is dropped and not sent again.
            m_nInputFill = 0;
            if (m_pTarget->Write(m_output, sizeof(m_output)) < sizeof(m_output)) {
                m_bFailed = 1;
                // Leaves out the bytes taken in this pass. With 100 bytes already held and a call
                // for 50, 32 bytes complete the buffer; if the target refuses it, the result is 0.
                return nDone - n;
            }
        }
    }
    return nDone;
}

int MGLEncryptRSA96OutputStream::FlushData() {
    if (m_pTarget == nullptr) {
        return 1;
    }
    if (m_bFailed == 0) {
        // Rounds up to whole blocks: 25 held bytes make 3 blocks, with 8 bytes of padding and 36
        // bytes written. The padding is not marked in any way and Read returns it as data, so the
        // receiver has to learn the true length by other means. Flushing in the middle of a stream
        // puts padding there too.
        uint32_t nBlocks = (m_nInputFill + PLAIN_BYTES - 1) / PLAIN_BYTES;
        std::memset(m_input + m_nInputFill, 0xFF, nBlocks * PLAIN_BYTES - m_nInputFill);
        for (uint32_t b = 0; b < nBlocks; ++b) {
            EncryptBlock(m_input + b * PLAIN_BYTES, m_output + b * CIPHER_BYTES);
        }
        uint32_t nBytes = nBlocks * CIPHER_BYTES;
        if (m_pTarget->Write(m_output, nBytes) < nBytes) {
            m_bFailed = 1;
        }
    }
    m_nInputFill = 0;
    return m_bFailed != 0 ? 1 : 0;
}

// ---------------------------------------------------------------- receiver

VSL_IMPLEMENT_DYNAMIC(MGLDecryptRSA96InputStream, "Orvix::MGLDecryptRSA96InputStream",
                      SSystem::SInputStream, RSA96CryptContext)

MGLDecryptRSA96InputStream::MGLDecryptRSA96InputStream(SSystem::SInputStream* pSource)
    : m_pSource(pSource), m_nInputFill(0), m_nOutputCount(0), m_nOutputPosition(0), m_bEnd(0) {
    std::memset(m_input, 0, sizeof(m_input));
    std::memset(m_output, 0, sizeof(m_output));
}

uint32_t MGLDecryptRSA96InputStream::Read(void* pBuffer, uint32_t nCount) {
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nCount) {
        // Decrypted bytes left from an earlier call go out first; the source is read again only
        // once they are used up, so m_output can be overwritten without loss.
        if (m_nOutputPosition < m_nOutputCount) {
            uint32_t n = m_nOutputCount - m_nOutputPosition;
            if (n > nCount - nDone) {
                n = nCount - nDone;
            }
            std::memcpy(pOut + nDone, m_output + m_nOutputPosition, n);
            m_nOutputPosition += n;
            nDone += n;
            continue;
        }
        if (m_bEnd != 0 || m_pSource == nullptr) {
            break;
        }
        // At most 11 bytes are carried over between rounds, so there is room for at least 133 and
        // a result of 0 can be taken as the end of the source. That end is remembered, and later
        // calls do not ask the source again.
        uint32_t nRoom = uint32_t(sizeof(m_input)) - m_nInputFill;
        uint32_t nRead = m_pSource->Read(m_input + m_nInputFill, nRoom);
        if (nRead == 0) {
            m_bEnd = 1;
            break;
        }
        // Limits the count to the room offered, so that a larger return value cannot push the fill
        // past the buffer.
        m_nInputFill += nRead < nRoom ? nRead : nRoom;
        uint32_t nBlocks = m_nInputFill / CIPHER_BYTES;
        for (uint32_t b = 0; b < nBlocks; ++b) {
            DecryptBlock(m_input + b * CIPHER_BYTES, m_output + b * PLAIN_BYTES);
        }
        uint32_t nUsed = nBlocks * CIPHER_BYTES;
        // Moves an incomplete block to the front, where the next read continues it. After 30
        // bytes, 2 blocks use 24 and give 22 bytes of plaintext, and 6 bytes stay. With fewer than
        // 12 bytes no block is ready, the output count is 0 and the loop reads again.
        std::memmove(m_input, m_input + nUsed, m_nInputFill - nUsed);
        m_nInputFill -= nUsed;
        m_nOutputCount = nBlocks * PLAIN_BYTES;
        m_nOutputPosition = 0;
    }
    return nDone;
}

}  // namespace Orvix
