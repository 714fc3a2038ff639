/*
 * Encodes sound packets, lossless pictures and block-transform frames as bit streams, and packs
 * such bodies with their headers into a chunked movie file. SoundEncoder carries coder state from
 * one packet to the next, so its packets must be made in stream order, while LosslessEncoder and
 * FrameEncoder set up fresh coders for each frame. The lossy paths quantise their coefficients and
 * then run them back through the decoder's own kernels, which gives the caller the sound or
 * picture to expect. That picture has the layout of a reference frame, so a later frame can be
 * predicted from it. SoundRecord and WriteMovieFile come last and turn finished bodies into file
 * bytes.
 */
#include "support/movie_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/kernels/codec/vsl_codec_picture.h"
#include "support/chunk_bytes.h"

namespace MovieWriter {

using codec_test::MemoryOutput;
using Orvix::MGLSoundDecoder;

namespace {

// The value goes to PutBits at the top of a 32-bit word: 5 in 3 bits is passed as 0xA0000000. n
// must be 1 to 32, since n = 0 would shift by 32, which is undefined; bits of nValue above the low
// n are shifted out.
void Put(Orvix::MGLEncodeBitStream& bits, uint32_t nValue, int n) {
    bits.PutBits(n == 32 ? nValue : nValue << (32 - n), n);
}

// The nearest value that the two byte planes can carry: the low byte's top
// bit is the sign.
int32_t PlaneRepresentable(int32_t v) {
    // The limit leaves room for the step to a neighbour below: -32000 itself becomes -32001, which
    // still fits 16 bits.
    v = std::clamp(v, -32000, 32000);
    const int32_t r = v & 0xFF;
    const int32_t base = v - r;
    // For v >= 0 the low byte has to stay below 128. 200 lies between 127 and 256 and is 73 and 56
    // away from them, so it becomes 256; 150 becomes 127.
    if (v >= 0 && r >= 128) {
        const int32_t lo = base + 127, hi = base + 256;
        return v - lo <= hi - v ? lo : hi;
    }
    // Negative values need a low byte of 128 or more. The mask gives a positive r here too: -200
    // has r = 56 and base = -256, so the choice is between -257 and -128, 57 and 72 away, and -257
    // is taken.
    if (v < 0 && r < 128) {
        const int32_t lo = base - 1, hi = base + 128;
        return v - lo <= hi - v ? lo : hi;
    }
    return v;
}

// Inverts the high byte when the low byte's top bit is set, so that small values of either sign
// get a high byte of zero: 5 gives 0 and 5, -1 gives 0 and 255, -257 gives 1 and 255.
// EncodeLossless builds its 16-bit planes by the same rule.
void PlaneBytes(int32_t v, uint8_t* pHigh, uint8_t* pLow) {
    const uint8_t nLow = uint8_t(v);
    *pLow = nLow;
    *pHigh = uint8_t((v >> 8) ^ (nLow >= 128 ? -1 : 0));
}

// Works in place on neighbouring pairs, so m must be even. Both results are halved, which means a
// plain sum and difference restore the pair: 4 and 2 become 3 and 1, and 3 + 1 and 3 - 1 give 4
// and 2 again.
void Butterflies(float* x, uint32_t m) {
    for (uint32_t i = 0; i < m; i += 2) {
        const float a = x[i], b = x[i + 1];
        x[i] = (a + b) / 2.0f;
        x[i + 1] = (a - b) / 2.0f;
    }
}

// The angles of a joint-stereo rotation code, for even and odd positions.
void JointAngles(int nKind, uint8_t nCode, float fCos[2], float fSin[2]) {
    const float kStep = 3.14159265358979f / 8.0f;
    float a[2];
    // A code of kind 1 has four bits, the upper two for even and the lower two for odd positions:
    // code 6 turns even positions by pi / 8 and odd ones by pi / 4. The other kinds have two bits,
    // shared by both. EncodeTransform masks and writes the codes with these widths.
    if (nKind == 1) {
        a[0] = float((nCode >> 2) & 3) * kStep;
        a[1] = float(nCode & 3) * kStep;
    } else {
        a[0] = a[1] = float(nCode & 3) * kStep;
    }
    for (int i = 0; i < 2; ++i) {
        fCos[i] = std::cos(a[i]);
        fSin[i] = std::sin(a[i]);
    }
}

}  // namespace

// m_orvix gets the address of m_bits and writes its code there, so the bit stream must stay in
// place for as long as the coder is used.
SoundEncoder::SoundEncoder(const Orvix::MGL_SOUND_INFO& info, const SoundOptions& options)
    : m_info(info), m_options(options), m_bits(0x4000), m_orvix(&m_bits) {}

SoundEncoder::~SoundEncoder() = default;

// Gives the packet an output of its own. The bit stream is kept from packet to packet and only
// pointed at the new output, so EndPacket must have flushed the previous packet before this is
// called again.
void SoundEncoder::BeginPacket(bool bKey) {
    m_out = std::make_unique<MemoryOutput>();
    m_bits.AttachOutputStream(m_out.get());
    if (m_info.m_nArchitecture == -1 || m_info.m_nArchitecture == -4) {
        // The Huffman encoder lives on across packets and is replaced at a key packet, where
        // decoding has to be able to start without what came before. The first packet gets one
        // even if it is not marked as a key.
        if (bKey || !m_huffman) {
            m_huffman = std::make_unique<codec_test::HuffmanEncoder>(m_bits, 1);
        }
    }
}

Bytes SoundEncoder::EndPacket() {
    // Bits still held in the stream reach m_out only by the flush, so it has to come before the
    // data is copied out.
    m_bits.Flush();
    return m_out->m_data;
}

// pSamples holds s samples per channel, interleaved. The lossless path reads them as 8 or 16 bits
// according to the sound info; the transform path takes 16-bit samples. pReconstruction may be
// null, and otherwise receives what the packet should decode to, in the same interleaved layout.
Bytes SoundEncoder::EncodePacket(const void* pSamples, uint32_t s, bool bKey,
                                 Bytes* pReconstruction) {
    if (m_info.m_nTransformation == Orvix::MGL_SOUND_LOSSLESS) {
        return EncodeLossless(pSamples, s, bKey, pReconstruction);
    }
    return EncodeTransform(static_cast<const int16_t*>(pSamples), s, bKey, pReconstruction);
}

// Writes one channel after another as differences and codes the whole buffer in a single Huffman
// call. The architecture must be -1 or -4, because BeginPacket creates m_huffman for no other.
Bytes SoundEncoder::EncodeLossless(const void* pSamples, uint32_t s, bool bKey,
                                   Bytes* pReconstruction) {
    const uint32_t c = m_info.m_nChannels;
    BeginPacket(bKey);
    Bytes planes;
    if (m_info.m_nBitsPerSample == 8) {
        const uint8_t* p = static_cast<const uint8_t*>(pSamples);
        for (uint32_t ch = 0; ch < c; ++ch) {
            uint8_t nPrevious = 0;
            for (uint32_t i = 0; i < s; ++i) {
                const uint8_t v = p[size_t(i) * c + ch];
                // First differences, modulo 256 and starting from 0 in every channel: 10, 12, 11
                // is stored as 10, 2, 255. Summing with the same wrap restores the samples
                // exactly.
                planes.push_back(uint8_t(v - nPrevious));
                nPrevious = v;
            }
        }
        if (pReconstruction != nullptr) {
            pReconstruction->assign(p, p + size_t(s) * c);
        }
    } else {
        const int16_t* p = static_cast<const int16_t*>(pSamples);
        for (uint32_t ch = 0; ch < c; ++ch) {
            Bytes high(s), low(s);
            uint16_t nPrevious = 0, nPreviousStep = 0;
            for (uint32_t i = 0; i < s; ++i) {
                const uint16_t v = uint16_t(p[size_t(i) * c + ch]);
                const uint16_t nStep = uint16_t(v - nPrevious);
                // 16-bit sound stores the difference of differences, modulo 65536. Samples 100,
                // 110, 125 have the steps 100, 10, 15 and are stored as 100, -90, 5, so a steady
                // slope costs nothing after its start.
                const uint16_t d = uint16_t(nStep - nPreviousStep);
                nPrevious = v;
                nPreviousStep = nStep;
                low[i] = uint8_t(d);
                // The inversion keeps the high plane at zero for small negative values too: -90 is
                // 0xFFA6, which gives low 0xA6 and high 0.
                high[i] = uint8_t((d >> 8) ^ (low[i] >= 128 ? 0xFF : 0));
            }
            // Each channel contributes its full high plane and then its full low plane; bytes of
            // the two are not mixed.
            planes.insert(planes.end(), high.begin(), high.end());
            planes.insert(planes.end(), low.begin(), low.end());
        }
        if (pReconstruction != nullptr) {
            const uint8_t* b = static_cast<const uint8_t*>(pSamples);
            pReconstruction->assign(b, b + size_t(s) * c * 2);
        }
    }
    m_huffman->Encode(planes);
    return EndPacket();
}

// Turns one degree code per block into the sequence of lapped sub-blocks. A run of T sub-blocks of
// equal size becomes T + 1 entries: kind 0 opens it, T - 1 entries of kind 1 follow, and kind 2
// closes it. With D = 10, the codes 0, 1 give kind 0 and kind 2 of degree 10, then kinds 0, 1 and
// 2 of degree 9. codes must not be empty, as nPrevious would still be -1 at the end.
std::vector<SoundEncoder::SubBlock> SoundEncoder::Schedule(
    const std::vector<uint8_t>& codes) const {
    const uint32_t D = m_info.m_nSubbandDegree;
    std::vector<SubBlock> list;
    int32_t nPrevious = -1;
    for (uint32_t b = 0; b < codes.size(); ++b) {
        const uint32_t k = codes[b];
        const bool bChanged = b == 0 || int32_t(k) != nPrevious;
        if (b != 0 && bChanged) {
            // The closing entry keeps the degree of the run it ends but is filed under the block
            // where the new size starts, because its side information is written after that
            // block's code.
            list.push_back({2, D - uint32_t(nPrevious), b, {}});
        }
        // A block with code k is cut into 2^k parts of degree D - k. Only the first part after a
        // change of size is an opening entry.
        for (uint32_t i = 0; i < (1u << k); ++i) {
            list.push_back({i == 0 && bChanged ? 0 : 1, D - k, b, {}});
        }
        nPrevious = int32_t(k);
    }
    // The last run is closed under a block number one past the end, which is why the loop that
    // writes the side information runs to b <= B.
    list.push_back({2, D - uint32_t(nPrevious), uint32_t(codes.size()), {}});
    return list;
}

// Analyses the samples into lapped spectra, quantises them, rebuilds the sound from the quantised
// values and writes the packet last. Joint stereo treats both channels as one group with shared
// sub-blocks and side information; otherwise each channel is a group with its own schedule.
Bytes SoundEncoder::EncodeTransform(const int16_t* pSamples, uint32_t s, bool bKey,
                                    Bytes* pReconstruction) {
    const uint32_t c = m_info.m_nChannels, D = m_info.m_nSubbandDegree, n = 1u << D;
    const bool bJoint = m_info.m_nTransformation == Orvix::MGL_SOUND_TRANSFORM_JOINT && c == 2;
    // Rounds up, so the last block may be only partly filled; the analysis pads it with zeros and
    // the reconstruction drops the padding again.
    const uint32_t B = (s + n - 1) / n;
    const uint32_t nGroups = bJoint ? 1 : c;
    const uint32_t nGroupChannels = bJoint ? 2 : 1;
    // The weight word is made of two top bits and six 5-bit fields, field j starting at bit 5 * j.
    uint32_t nWeight = m_options.nWeightTop << 30;
    for (int j = 0; j < 6; ++j) {
        nWeight |= (m_options.nWeightFields[j] & 31) << (5 * j);
    }
    const int32_t nArchitecture = m_info.m_nArchitecture;
    const bool bPlanes = nArchitecture == -1 || nArchitecture == -4;

    std::vector<std::vector<uint8_t>> codes(nGroups);
    std::vector<std::vector<SubBlock>> lists(nGroups);
    std::vector<std::vector<int32_t>> streams(c);  // each channel's coefficients in order
    std::vector<std::vector<float>> recon(c, std::vector<float>(size_t(B) * n));
    std::vector<float> work(n), temp(n), factors(n);

    for (uint32_t g = 0; g < nGroups; ++g) {
        const size_t nPattern = m_options.degreeCodes.size();
        for (uint32_t b = 0; b < B; ++b) {
            // The pattern of codes repeats over the blocks and starts one place later for each
            // further group, so two separate channels can change size at different blocks. The
            // pattern must have at least one entry.
            uint32_t k = m_options.degreeCodes[(b + g) % nPattern] & 3;
            // No sub-block may be smaller than 64 samples, degree 6: with D = 7 a code of 3 falls
            // to 1. D itself must be at least 6, otherwise k, being unsigned, would wrap below
            // zero.
            while (D - k < 6) {
                --k;
            }
            codes[g].push_back(uint8_t(k));
        }
        std::vector<SubBlock>& list = lists[g];
        list = Schedule(codes[g]);
        const uint32_t ch0 = bJoint ? 0 : g;
        // Spectra of every output segment, per channel of the group.
        std::vector<std::vector<float>> even(list.size()), odd(list.size());
        std::vector<std::vector<float>> desired[2];
        for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
            const uint32_t ch = ch0 + gc;
            std::vector<float> y(size_t(B) * n, 0.0f);
            for (uint32_t i = 0; i < s; ++i) {
                y[i] = float(pSamples[size_t(i) * c + ch]);
            }
            // e[j]: the even values that sub-block j must leave for the next;
            // o[j]: the odd values of sub-block j's own output.
            std::vector<std::vector<float>> e(list.size()), o(list.size());
            uint32_t nPosition = 0;
            for (size_t j = 0; j < list.size(); ++j) {
                const uint32_t m = 1u << list[j].nDegree;
                e[j].assign(m, 0.0f);
                o[j].assign(m, 0.0f);
                // An opening entry produces no output segment, so it uses up no samples. It only
                // has to supply the even values for the entry after it.
                if (list[j].nKind == 0) {
                    continue;
                }
                std::memcpy(temp.data(), y.data() + nPosition, m * sizeof(float));
                std::vector<float> Y(m);
                Orvix::mglFastDCT(Y.data(), temp.data(), work.data(), list[j].nDegree);
                for (uint32_t i = 0; i < m; ++i) {
                    // The forward DCT is scaled by 2 / m here so that mglFastIDCT in the
                    // reconstruction needs no further factor.
                    Y[i] *= 2.0f / float(m);
                }
                for (uint32_t i = 0; i < m; i += 2) {
                    o[j][i + 1] = (Y[i] - Y[i + 1]) / 2.0f;
                    // An output pair is the sum and difference of an even value carried over from
                    // the entry before and an odd value of the entry's own. Half the sum therefore
                    // goes to entry j - 1 and half the difference stays. j - 1 exists and has the
                    // same size, since a run starts with kind 0 and is closed before the size
                    // changes.
                    e[j - 1][i] = (Y[i] + Y[i + 1]) / 2.0f;
                }
                nPosition += m;
            }
            desired[gc].resize(list.size());
            for (size_t j = 0; j < list.size(); ++j) {
                const uint32_t m = 1u << list[j].nDegree;
                std::vector<float>& x = desired[gc][j];
                x.assign(m, 0.0f);
                for (uint32_t i = 0; i < m; i += 2) {
                    if (list[j].nKind == 0) {
                        x[i + 1] = e[j][i];
                    } else if (list[j].nKind == 1) {
                        // Sum and difference are the inverse of Butterflies. With e = 3 and o = 1
                        // the pair is 4 and 2, whose half sum is 3 and half difference 1. The two
                        // edge kinds below set odd positions alone, because the reconstruction
                        // fills their even positions from the odd ones.
                        x[i] = e[j][i] + o[j][i + 1];
                        x[i + 1] = e[j][i] - o[j][i + 1];
                    } else {
                        // The reconstruction sets the even value of a closing pair to minus the
                        // odd one. Half their difference is then minus the odd value, hence the
                        // sign here.
                        x[i + 1] = -o[j][i + 1];
                    }
                }
            }
        }
        // Side information, rotation, quantisation.
        for (size_t j = 0; j < list.size(); ++j) {
            SubBlock& sb = list[j];
            const uint32_t m = 1u << sb.nDegree;
            const float r = std::sqrt(2.0f / float(m));
            // Dividing by r makes the stored scale grow with the sub-block size for one requested
            // step: at m = 128, r is 1/8 and a step of 2 gives a scale of 16.
            long nScale = std::lround(m_options.fStep / r);
            sb.entry.nWeight = nWeight;
            if (bPlanes) {
                // The planes carry magnitudes of 128 to 255 badly (the low
                // byte's top bit is the sign): a coarser step keeps the
                // coefficients below 128 where the step allows.
                Orvix::mglSoundDequantizationFactors(factors.data(), sb.nDegree, nWeight, 1);
                float fNeeded = 0.0f;
                for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
                    for (uint32_t i = 0; i + 1 < m; ++i) {
                        fNeeded = std::max(fNeeded, std::fabs(desired[gc][j][i]) / factors[i]);
                    }
                }
                // fNeeded is the largest quotient at scale 1, so dividing by 127 and rounding up
                // gives the scale to ask for: 1000 needs at least 8. A scale that is already
                // coarser is kept.
                nScale = std::max(nScale, long(std::ceil(fNeeded / 127.0f)));
            }
            // The scale is written in 16 bits and must not be 0, so tiny steps end at 1 and huge
            // ones at 65535.
            sb.entry.nScale = uint16_t(std::clamp(nScale, 1L, 65535L));
            sb.entry.nRotation = bJoint ? (sb.nKind == 1 ? m_options.nMiddleRotation & 15
                                                         : m_options.nEdgeRotation & 3)
                                        : 0;
            if (bJoint) {
                float fCos[2], fSin[2];
                JointAngles(sb.nKind, sb.entry.nRotation, fCos, fSin);
                for (uint32_t i = 0; i < m; ++i) {
                    const float l = desired[0][j][i], rr = desired[1][j][i];
                    // Turns the channel pair by the code's angle; the reconstruction turns it back
                    // by the same angle. Both old values are read into l and rr first, since the
                    // first assignment overwrites one of them.
                    desired[0][j][i] = l * fCos[i & 1] + rr * fSin[i & 1];
                    desired[1][j][i] = rr * fCos[i & 1] - l * fSin[i & 1];
                }
            }
            // The factors depend on the final scale, so they are computed again here in place of
            // those for scale 1.
            Orvix::mglSoundDequantizationFactors(factors.data(), sb.nDegree, sb.entry.nWeight,
                                                 sb.entry.nScale);
            for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
                std::vector<int32_t>& stream = streams[ch0 + gc];
                // Kind 1 stores all m values, the edge kinds only the m / 2 odd ones. A run of T
                // sub-blocks thus stores m / 2 + (T - 1) * m + m / 2 = T * m values, exactly as
                // many as it has samples. The packet code relies on this when it finds block b of
                // a stream at b * n.
                for (uint32_t i = sb.nKind == 1 ? 0 : 1; i < m; i += sb.nKind == 1 ? 1 : 2) {
                    int32_t q = int32_t(
                        std::clamp(std::lround(desired[gc][j][i] / factors[i]), -32000L, 32000L));
                    stream.push_back(bPlanes ? PlaneRepresentable(q) : q);
                }
            }
        }
        // The decoder's reconstruction of the group through the same kernels.
        std::vector<std::vector<float>> P(nGroupChannels, std::vector<float>(n, 0.0f));
        std::vector<std::vector<float>> x(nGroupChannels, std::vector<float>(n, 0.0f));
        std::vector<uint32_t> cursor(nGroupChannels, 0), position(nGroupChannels, 0);
        std::vector<float> lapped(n);
        for (const SubBlock& sb : list) {
            const uint32_t m = 1u << sb.nDegree;
            Orvix::mglSoundDequantizationFactors(factors.data(), sb.nDegree, sb.entry.nWeight,
                                                 sb.entry.nScale);
            for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
                float* p = sb.nKind == 0 ? P[gc].data() : x[gc].data();
                const int32_t* q = streams[ch0 + gc].data() + cursor[gc];
                if (sb.nKind == 1) {
                    for (uint32_t i = 0; i < m; ++i) {
                        // Reads the quantised values back in the order in which they were pushed,
                        // so the rounding to PlaneRepresentable values shows up in the
                        // reconstruction as well.
                        p[i] = factors[i] * float(q[i]);
                    }
                    cursor[gc] += m;
                } else {
                    for (uint32_t i = 0; i < m / 2; ++i) {
                        p[2 * i] = 0.0f;
                        p[2 * i + 1] = factors[2 * i + 1] * float(q[i]);
                    }
                    cursor[gc] += m / 2;
                }
            }
            if (bJoint) {
                float fCos[2], fSin[2];
                JointAngles(sb.nKind, sb.entry.nRotation, fCos, fSin);
                float* L = sb.nKind == 0 ? P[0].data() : x[0].data();
                float* R = sb.nKind == 0 ? P[1].data() : x[1].data();
                for (uint32_t i = 0; i < m; ++i) {
                    const float l = L[i], rr = R[i];
                    // The opposite turn to the one before quantisation. It has to come before the
                    // lapped rotation, which works on each channel by itself.
                    L[i] = l * fCos[i & 1] - rr * fSin[i & 1];
                    R[i] = rr * fCos[i & 1] + l * fSin[i & 1];
                }
            }
            for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
                float* p = sb.nKind == 0 ? P[gc].data() : x[gc].data();
                Orvix::mglLappedRotation(p, Orvix::mglSoundRotationTable(sb.nDegree), sb.nDegree);
                if (sb.nKind == 0) {
                    for (uint32_t i = 0; i < m; i += 2) {
                        // Copying the odd value into its even neighbour makes Butterflies return
                        // that value as the half sum, which is the carried value the next entry
                        // reads from P.
                        p[i] = p[i + 1];
                    }
                    Butterflies(p, m);
                    continue;
                }
                if (sb.nKind == 2) {
                    for (uint32_t i = 0; i < m; i += 2) {
                        p[i] = -p[i + 1];
                    }
                }
                Butterflies(p, m);
                for (uint32_t i = 0; i < m; i += 2) {
                    // Needs the carried values of the previous entry, so it must run before the
                    // copy below replaces P with this entry's own.
                    lapped[i] = p[i + 1] + P[gc][i];
                    lapped[i + 1] = P[gc][i] - p[i + 1];
                }
                std::memcpy(P[gc].data(), p, m * sizeof(float));
                Orvix::mglFastIDCT(recon[ch0 + gc].data() + position[gc], lapped.data(),
                                   work.data(), sb.nDegree);
                position[gc] += m;
            }
        }
    }

    // The packet: marker, side information, marker, coefficients.
    BeginPacket(bKey);
    Put(m_bits, 0, 1);
    std::vector<size_t> next(nGroups, 0);
    // Field order and widths of one entry: the rotation code for joint stereo, 4 bits for kind 1
    // and 2 for the edges, then 32 bits of weight and 16 of scale.
    auto putEntry = [&](const SubBlock& sb) {
        if (bJoint) {
            Put(m_bits, sb.entry.nRotation, sb.nKind == 1 ? 4 : 2);
        }
        Put(m_bits, sb.entry.nWeight, 32);
        Put(m_bits, sb.entry.nScale, 16);
    };
    // For every block and group comes the 2-bit size code, then the entries filed under that
    // block. The extra round at b == B has no code and writes just the closing entries.
    for (uint32_t b = 0; b <= B; ++b) {
        for (uint32_t g = 0; g < nGroups; ++g) {
            if (b < B) {
                Put(m_bits, codes[g][b], 2);
            }
            while (next[g] < lists[g].size() && lists[g][next[g]].nBlock == b) {
                putEntry(lists[g][next[g]++]);
            }
        }
    }
    Put(m_bits, 0, 1);
    // A unit is what is coded together for one block: both channels, one after the other, for
    // joint stereo, otherwise one channel, with the channels taking turns block by block.
    const uint32_t nUnitSize = bJoint ? 2 * n : n;
    const uint32_t nUnits = bJoint ? B : B * c;
    std::vector<int32_t> values;
    values.reserve(size_t(nUnits) * nUnitSize);
    for (uint32_t u = 0; u < nUnits; ++u) {
        for (uint32_t j = 0; j < nUnitSize; ++j) {
            uint32_t ch = bJoint ? (j >= n ? 1 : 0) : u % c;
            uint32_t b = bJoint ? u : u / c;
            values.push_back(streams[ch][size_t(b) * n + (j % n)]);
        }
    }
    if (bPlanes) {
        const size_t N = values.size();
        Bytes planes(2 * N);
        for (uint32_t j = 0; j < nUnitSize; ++j) {
            for (uint32_t u = 0; u < nUnits; ++u) {
                // Sorted by position within the unit first and by unit second, so equal
                // frequencies of all blocks lie next to each other. With two units of three values
                // the order is u0j0, u1j0, u0j1, u1j1, u0j2, u1j2. All high bytes precede all low
                // bytes.
                const size_t p = size_t(j) * nUnits + u;
                PlaneBytes(values[size_t(u) * nUnitSize + j], &planes[p], &planes[N + p]);
            }
        }
        m_huffman->Encode(planes);
    } else {
        std::vector<int16_t> words(values.begin(), values.end());
        if (nArchitecture == -2) {
            codec_test::EncodeGammaRuns(m_bits, words);
        } else {
            // The coder is fully prepared for a key packet or the very first one. A later packet
            // only restarts the code, which ties it to the packets encoded before it.
            if (bKey || !m_bOrvixPrepared) {
                m_orvix.PrepareToEncode();
                m_bOrvixPrepared = true;
            } else {
                m_orvix.RestartCode();
            }
            m_orvix.WriteWords(words.data(), uint32_t(words.size()));
            m_orvix.FlushCode();
        }
    }
    if (pReconstruction != nullptr) {
        pReconstruction->assign(size_t(s) * c * 2, 0);
        int16_t* pOut = reinterpret_cast<int16_t*>(pReconstruction->data());
        for (uint32_t ch = 0; ch < c; ++ch) {
            // Rounds the first s samples of each channel and writes them with stride c, which
            // interleaves the channels and leaves out the padding of the last block.
            Orvix::mglRoundFloatToInt16(recon[ch].data(), s, pOut + ch, int32_t(c));
        }
    }
    return EndPacket();
}

// ------------------------------------------------------------------ lossless frames

LosslessEncoder::LosslessEncoder(const Orvix::MGL_IMAGE_INFO& info) : m_info(info) {
    m_nWidth = info.m_nWidth;
    // A negative height is turned into its size. Going through 64 bits keeps the negation defined
    // for the smallest 32-bit value as well.
    m_nHeight = uint32_t(info.m_nHeight < 0 ? -int64_t(info.m_nHeight) : info.m_nHeight);
    const uint32_t nCode = info.m_nFormatType & 0xFFFF;
    // Format type 2 and depths up to 8 bits have a single plane; deeper formats have three, or
    // four when the flag 0x04000000 is set. Source pixels are read as this many bytes.
    m_nPlanes =
        nCode == 2 || info.m_nBitsPerPixel <= 8 ? 1 : ((info.m_nFormatType & 0x04000000) ? 4 : 3);
    // m_nBlockSize is an exponent: 3 stands for blocks of 8 x 8.
    m_nEdge = 1u << info.m_nBlockSize;
}

// Gives the operation that is really in effect for a request. Single-plane pictures store no
// operation, so theirs follows from the format alone. Architecture -1 stores just the low four
// bits, so the upper ones are fixed: a request of 0x25 becomes 0xC5.
uint8_t LosslessEncoder::EffectiveOperation(uint8_t nRequested) const {
    if (m_nPlanes < 3) {
        return (m_info.m_nFormatType & 0xFFFF) == 2 ? 0xC0 : 0;
    }
    if (m_info.m_nArchitecture == -1) {
        return uint8_t(0xC0 | (nRequested & 0x0F));
    }
    return nRequested;
}

// Takes the wanted pixels of one block, plane after plane, and applies the inverse of the
// decoder's steps in reverse order. In F the low four bits select the plane operation, bits 4 and
// 5 the read order and 0x40 the horizontal differences. pLeft and pUpper carry the edge values
// between blocks, so blocks must be coded row by row from the left.
void LosslessEncoder::CodeBlock(const std::vector<uint8_t>& target, uint8_t F, uint8_t* pLeft,
                                uint8_t* pUpper, uint8_t* pOut) const {
    const uint32_t E = m_nEdge, P = E * E, N = m_nPlanes * P;
    // The plain copy leaves pLeft and pUpper as they are, so a later block with another operation
    // continues from the last block that did change them.
    if (F == 0) {
        std::memcpy(pOut, target.data(), N);
        return;
    }
    // Undo the vertical sums (the upper line takes the target's last lines).
    std::vector<uint8_t> h(N);
    for (uint32_t p = 0; p < m_nPlanes; ++p) {
        for (uint32_t y = 0; y < E; ++y) {
            for (uint32_t x = 0; x < E; ++x) {
                const uint8_t above = y == 0 ? pUpper[p * E + x] : target[p * P + (y - 1) * E + x];
                // Differences wrap modulo 256. The line above comes from the target and not from
                // h, since the decoder adds to lines it has already finished.
                h[p * P + y * E + x] = uint8_t(target[p * P + y * E + x] - above);
            }
        }
        std::memcpy(pUpper + p * E, target.data() + p * P + (E - 1) * E, E);
    }
    // Undo the horizontal sums (the left column takes each line's last sum).
    std::vector<uint8_t> s(N);
    for (uint32_t r = 0; r < m_nPlanes * E; ++r) {
        const uint8_t* line = h.data() + r * E;
        for (uint32_t x = 0; x < E; ++x) {
            const uint8_t left = x == 0 ? pLeft[r] : line[x - 1];
            s[r * E + x] = (F & 0x40) ? uint8_t(line[x] - left) : line[x];
        }
        pLeft[r] = line[E - 1];
    }
    // Undo the plane operation: the added plane never changes.
    static const int8_t kPairs[16][4] = {
        {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1},
        {-1, -1, -1, -1}, {1, 0, -1, -1},   {2, 0, -1, -1},   {1, 0, 2, 0},
        {-1, -1, -1, -1}, {0, 1, -1, -1},   {2, 1, -1, -1},   {0, 1, 2, 1},
        {-1, -1, -1, -1}, {0, 2, -1, -1},   {1, 2, -1, -1},   {0, 2, 1, 2},
    };
    if (m_nPlanes >= 3) {
        for (int k = 0; k < 4; k += 2) {
            // Each table row holds up to two (a, b) pairs, where plane b is subtracted from plane
            // a and -1 means none. Code 7 has the pairs (1, 0) and (2, 0), so the pixel 10, 12, 9
            // becomes 10, 2, 255. A fourth plane is in no pair and stays as it is.
            const int a = kPairs[F & 15][k], b = kPairs[F & 15][k + 1];
            if (a < 0) {
                continue;
            }
            for (uint32_t i = 0; i < P; ++i) {
                s[a * P + i] = uint8_t(s[a * P + i] - s[b * P + i]);
            }
        }
    }
    // Read order.
    uint32_t i = 0;
    auto put = [&](uint32_t p, uint32_t y, uint32_t x) { pOut[i++] = s[p * P + y * E + x]; };
    // The four orders are the combinations of two choices: planes one after another or interleaved
    // per pixel, and lines or columns first. Values are only moved here, so the order affects how
    // well they code and not what they are.
    switch ((F >> 4) & 3) {
        case 0:
            std::memcpy(pOut, s.data(), N);
            break;
        case 1:
            for (uint32_t p = 0; p < m_nPlanes; ++p)
                for (uint32_t x = 0; x < E; ++x)
                    for (uint32_t y = 0; y < E; ++y)
                        put(p, y, x);
            break;
        case 2:
            for (uint32_t y = 0; y < E; ++y)
                for (uint32_t x = 0; x < E; ++x)
                    for (uint32_t p = 0; p < m_nPlanes; ++p)
                        put(p, y, x);
            break;
        default:
            for (uint32_t x = 0; x < E; ++x)
                for (uint32_t y = 0; y < E; ++y)
                    for (uint32_t p = 0; p < m_nPlanes; ++p)
                        put(p, y, x);
            break;
    }
}

// First turns all blocks into operations and bytes, then writes them in the layout of the
// architecture. pSource has m_nPlanes bytes per pixel and no padding between its lines.
Bytes LosslessEncoder::EncodeFrame(const uint8_t* pSource, const LosslessOptions& options) {
    const uint32_t E = m_nEdge, P = E * E, N = m_nPlanes * P;
    const uint32_t nCols = (m_nWidth + E - 1) / E, nRows = (m_nHeight + E - 1) / E;
    const int32_t nArchitecture = m_info.m_nArchitecture;
    const bool bTable = options.bTable;
    // Operations and read bytes of every block.
    std::vector<uint8_t> ops, data(size_t(nCols) * nRows * N);
    // upper keeps one line per plane for every block column and lasts through the picture,
    // starting from zero. left belongs to one row of blocks and is cleared at the start of each.
    std::vector<uint8_t> upper(size_t(nCols) * m_nPlanes * E, 0), left(m_nPlanes * E);
    std::vector<uint8_t> target(N);
    for (uint32_t r = 0; r < nRows; ++r) {
        std::fill(left.begin(), left.end(), uint8_t(0));
        for (uint32_t c = 0; c < nCols; ++c) {
            const size_t k = size_t(r) * nCols + c;
            // The requested operations repeat over the blocks in reading order, so the list must
            // not be empty.
            const uint8_t F = EffectiveOperation(options.operations[k % options.operations.size()]);
            ops.push_back(F);
            // The block's target, zero outside the picture.
            for (uint32_t p = 0; p < m_nPlanes; ++p) {
                for (uint32_t y = 0; y < E; ++y) {
                    for (uint32_t x = 0; x < E; ++x) {
                        const uint32_t px = c * E + x, py = r * E + y;
                        target[p * P + y * E + x] =
                            px < m_nWidth && py < m_nHeight
                                ? pSource[(size_t(py) * m_nWidth + px) * m_nPlanes + p]
                                : 0;
                    }
                }
            }
            CodeBlock(target, F, left.data(), upper.data() + size_t(c) * m_nPlanes * E,
                      data.data() + k * N);
        }
    }
    MemoryOutput out;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&out);
    if (options.bRawHeader) {
        for (uint8_t b : options.nHeader) {
            Put(bits, b, 8);
        }
    } else {
        // Without a raw header the four bytes are nHeader0, 0, the table flag and 0 or 8. The flag
        // follows the option even for a single plane, where no table is written because the
        // operation is implied.
        Put(bits, options.nHeader0, 8);
        Put(bits, 0, 8);
        Put(bits, bTable ? 1 : 0, 8);
        Put(bits, options.nHeader0 == 1 ? 0 : 8, 8);
    }
    const bool bCodedTable = bTable && m_nPlanes >= 3;
    codec_test::HuffmanEncoder huffman(bits, 1);
    // One tree serves all operations of the frame, whether they stand in the table or before their
    // blocks, so their order is part of the format.
    OrvixHuffmanTree opTree;
    opTree.Initialize();
    if (bCodedTable) {
        for (uint8_t F : ops) {
            if (nArchitecture == -1) {
                Put(bits, F & 0x0F, 4);
            } else {
                huffman.EncodeSymbol(opTree, F, false);
            }
        }
    }
    Put(bits, 0, 1);
    auto gamma = [&](const uint8_t* p, size_t n) {
        // The run coder gets the bytes as signed values: 255 is coded as -1, which keeps small
        // differences of either sign small.
        std::vector<int8_t> v(reinterpret_cast<const int8_t*>(p),
                              reinterpret_cast<const int8_t*>(p) + n);
        codec_test::EncodeGammaRuns(bits, v);
    };
    if (nArchitecture == -1) {
        // With a table, the bytes of all blocks form one run-coded sequence. Without it the
        // sequence ends at each block, as the next block's four operation bits stand in between.
        if (bCodedTable) {
            gamma(data.data(), data.size());
        } else {
            for (size_t k = 0; k < ops.size(); ++k) {
                if (m_nPlanes >= 3) {
                    Put(bits, ops[k] & 0x0F, 4);
                }
                gamma(data.data() + k * N, N);
            }
        }
    } else if (nArchitecture == -4) {
        for (size_t k = 0; k < ops.size(); ++k) {
            if (m_nPlanes >= 3 && !bCodedTable) {
                huffman.EncodeSymbol(opTree, ops[k], false);
            }
            // Every block is a separate call on the same encoder, so the blocks must be coded in
            // order.
            huffman.Encode(Bytes(data.begin() + k * N, data.begin() + (k + 1) * N));
        }
    } else {
        Orvix::MGLOrvixEncodeContext orvix(&bits);
        orvix.PrepareToEncode();
        OrvixProbabilityModel model;
        model.Initialize();
        for (size_t k = 0; k < ops.size(); ++k) {
            if (m_nPlanes >= 3) {
                orvix.EncodeValue(&model, ops[k]);
            }
            orvix.Write(data.data() + k * N, N);
        }
        // The coder's remaining state has to reach the bit stream before the stream itself is
        // flushed below.
        orvix.FlushCode();
    }
    bits.Flush();
    return out.m_data;
}

// ------------------------------------------------------------------ files

StreamRecord SoundRecord(const Bytes& body, uint32_t nSamples, bool bKey) {
    StreamRecord r{"SoundStm", {}};
    QgxTest::AppendU32(r.body, bKey ? uint32_t(Orvix::MGL_SOUND_PACKET_KEY) : 0u);
    QgxTest::AppendU32(r.body, nSamples);
    r.body.insert(r.body.end(), body.begin(), body.end());
    return r;
}

// Writes the file header, then a Header chunk that holds the information chunks, then a Stream
// chunk with the records in the given order. Optional chunks are left out when their data is empty
// or their flag is off.
Bytes WriteMovieFile(const MovieFile& movie) {
    using QgxTest::ChunkRecord;
    Bytes header;
    auto add = [&](const Bytes& b) { header.insert(header.end(), b.begin(), b.end()); };
    // One buffer of 68 bytes serves all three structures in turn; the file header uses its first
    // 20 bytes, the sound info its first 40 and the image info the whole.
    Bytes b(68);
    Orvix::mglStoreMediaFileHeader(movie.header, b.data());
    add(ChunkRecord("FileHdr", Bytes(b.begin(), b.begin() + 20)));
    if (!movie.preview.empty()) {
        add(ChunkRecord("PrevwInf", movie.preview));
    }
    if (movie.bImage) {
        Orvix::mglStoreImageInfo(movie.image, b.data());
        add(ChunkRecord("ImageInf", b));
    }
    if (movie.bSound) {
        Orvix::mglStoreSoundInfo(movie.sound, b.data());
        add(ChunkRecord("SoundInf", Bytes(b.begin(), b.begin() + 40)));
    }
    if (!movie.copyright.empty()) {
        add(ChunkRecord("cpyright", movie.copyright));
    }
    if (!movie.description.empty()) {
        add(ChunkRecord("descript", movie.description));
    }
    if (!movie.sequence.empty()) {
        Bytes s;
        for (uint64_t v : movie.sequence) {
            QgxTest::AppendU64(s, v);
        }
        add(ChunkRecord("Sequence", s));
    }
    Bytes stream;
    for (const StreamRecord& r : movie.records) {
        Bytes rec = ChunkRecord(r.tag, r.body);
        stream.insert(stream.end(), rec.begin(), rec.end());
    }
    return QgxTest::Concat(
        {QgxTest::ChunkFileHeader(), ChunkRecord("Header", header), ChunkRecord("Stream", stream)});
}

}  // namespace MovieWriter

// ------------------------------------------------------------------ frames

namespace MovieWriter {

namespace {

// Entry k is the raster position of the k-th coded coefficient: entry 2 is 8, the first value of
// the second row. The quantiser reads through it and the same table goes to the decoder's kernel,
// so both must agree.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The decoder's transform matrix, output n, frequency k.
int32_t Matrix(int n, int k) {
    // Fixed-point cosines, about 2^14 * cos((2n + 1) * k * pi / 16). The slight mismatches, such
    // as 3197 beside -3196, are the decoder's own and must be kept for the reconstruction to
    // match.
    static const int32_t kRows[8][8] = {
        {16385, 16069, 15137, 13623, 11585, 9103, 6271, 3197},
        {16385, 13623, 6271, -3196, -11585, -16069, -15137, -9102},
        {16385, 9103, -6270, -16069, -11585, 3197, 15137, 13623},
        {16385, 3197, -15137, -9102, 11585, 13623, -6270, -16069},
        {16385, -3196, -15137, 9103, 11585, -13623, -6270, 16069},
        {16385, -9102, -6270, 16069, -11585, -3196, 15137, -13623},
        {16385, -13623, 6271, 3197, -11585, 16069, -15137, 9103},
        {16385, -16069, 15137, -13623, 11585, -9102, 6271, -3196},
    };
    return kRows[n][k];
}

// The forward transform, the transpose of the decoder's: F = T' f T scaled
// so that the decoder's transform gives f back.
void ForwardDct(const int32_t* f, double* F) {
    // The squares of a matrix column add up to about 8 * 2^28 for frequency 0 and 4 * 2^28 for the
    // others, which explains the 8 and 4 in the divisor. A flat block of 16 gives a first
    // coefficient of about 64, four times its value, and others near 0.
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    sum += double(Matrix(y, v)) * f[y * 8 + x] * Matrix(x, u);
                }
            }
            F[v * 8 + u] = sum / (double(1 << 26) * (v == 0 ? 8 : 4) * (u == 0 ? 8 : 4));
        }
    }
}

// The rotation of the decoder's lapped step, (a, b) to ((p b + q a) / 2^14,
// (q b - p a) / 2^14), undone.
void UnrotateLapped(double& a, double& b, double p, double q) {
    // Divides by the real p * p + q * q, because the rounded constants only come near 2^28: 12034
    // and 11118 give 268427080 and not 268435456. The old values are copied first, as a is
    // overwritten before b is computed.
    const double k = 16384.0 / (p * p + q * q);
    const double na = a, nb = b;
    a = k * (q * na - p * nb);
    b = k * (p * na + q * nb);
}

// The decoder's lapped step (vslLappedStep8x8) pairs each block with the one
// above and the one to its left: it rotates the odd rows, replaces each row
// pair (a, b) by ((u + d) / 2, (u - d) / 2), where d = a - b and u is the sum
// a + b of the same pair in the block above, then does the same with the
// columns and the block to the left. This undoes it over one plane's grid of
// nCols x nRows blocks (64 values each, rows first): the wanted outputs of
// the step in, its inputs out. Blocks in the first nHidden rows or columns
// are never shown, so their outputs are free: their differences are 0.
void LappedAnalysis(double* pGrid, uint32_t nCols, uint32_t nRows, uint32_t nHidden) {
    auto block = [&](uint32_t a, uint32_t r) { return pGrid + (size_t(r) * nCols + a) * 64; };
    // Pairs along a line of blocks: value i and i + nStep of each block.
    std::vector<double> sums, differences;
    // Pulls the step's outputs apart. The difference of a pair belongs to block k, its sum to
    // block k - 1: outputs 10 and 4 at block 3 mean a difference of 6 in block 3 and a sum of 14
    // in block 2. nHidden must be at least 1, or k - 1 would fall before the first block. The last
    // block's sum is used by nobody and stays 0.
    auto unpair = [&](uint32_t nCount, auto at, uint32_t i, uint32_t nStep) {
        sums.assign(nCount, 0.0);
        differences.assign(nCount, 0.0);
        for (uint32_t k = nHidden; k < nCount; ++k) {
            const double* v = at(k);
            differences[k] = v[i] - v[i + nStep];
            sums[k - 1] = v[i] + v[i + nStep];  // the block before's sum
        }
        for (uint32_t k = 0; k < nCount; ++k) {
            double* v = at(k);
            v[i] = (sums[k] + differences[k]) / 2;
            v[i + nStep] = (sums[k] - differences[k]) / 2;
        }
    };
    // Neighbouring rotations share the values 3 and 5, so their order matters; it has to be the
    // reverse of the decoder's.
    auto unrotate = [](double* v, uint32_t nStep) {
        UnrotateLapped(v[nStep], v[3 * nStep], 12034, 11118);
        UnrotateLapped(v[3 * nStep], v[5 * nStep], 14540, 7552);
        UnrotateLapped(v[5 * nStep], v[7 * nStep], 15897, 3965);
    };
    // The column pairs with the block to the left, then the column rotations.
    for (uint32_t r = 0; r < nRows; ++r) {
        // The decoder handles rows first and columns second, so the columns are undone first.
        // Within each half the pairs go before the rotations for the same reason.
        for (uint32_t i = 0; i < 8; ++i) {
            for (uint32_t c = 0; c < 8; c += 2) {
                unpair(
                    nCols, [&](uint32_t a) { return block(a, r); }, i * 8 + c, 1);
            }
        }
        for (uint32_t a = 0; a < nCols; ++a) {
            for (uint32_t i = 0; i < 8; ++i) {
                unrotate(block(a, r) + i * 8, 1);
            }
        }
    }
    // The row pairs with the block above, then the row rotations.
    for (uint32_t a = 0; a < nCols; ++a) {
        for (uint32_t j = 0; j < 8; ++j) {
            for (uint32_t p = 0; p < 8; p += 2) {
                unpair(
                    nRows, [&](uint32_t r) { return block(a, r); }, p * 8 + j, 8);
            }
        }
        for (uint32_t r = 0; r < nRows; ++r) {
            for (uint32_t j = 0; j < 8; ++j) {
                unrotate(block(a, r) + j, 8);
            }
        }
    }
}

// Rounds halves up: 2 and 3 give 3. Predict depends on this exact rounding.
uint8_t Avg(uint32_t a, uint32_t b) {
    return uint8_t((a + b + 1) >> 1);
}

uint8_t Clamp255(int32_t v) {
    return uint8_t(std::clamp(v, 0, 255));
}

}  // namespace

FrameEncoder::FrameEncoder(const Orvix::MGL_IMAGE_INFO& info) : m_info(info) {
    m_nWidth = info.m_nWidth;
    m_nHeight = uint32_t(info.m_nHeight < 0 ? -info.m_nHeight : info.m_nHeight);
    const uint32_t t = info.m_nFormatType & 0xFFFF;
    m_nPlanes = (t == 2 || info.m_nBitsPerPixel <= 8) ? 1
                : (info.m_nFormatType & 0x04000000)   ? 4
                                                      : 3;
    // Blocks per macro block: with sampling 0x40404 every plane has four. Otherwise the two colour
    // planes have one each, which makes 4 for grey, 6 for three planes and 10 with alpha.
    if (info.m_nSampling == 0x40404) {
        m_nBlocks = 4 * m_nPlanes;
    } else {
        m_nBlocks = m_nPlanes == 1 ? 4 : m_nPlanes == 3 ? 6 : 10;
    }
}

// Builds the 16 x 16 prediction of a macro block, four bytes per pixel and 64 per line. Mode 1
// uses the earlier frame, 255 the later one and 2 the average of both. v holds dx, dy for the
// earlier and then for the later frame, in half pixels. A reference that is null is skipped, and
// with none left the prediction is zero.
void FrameEncoder::Predict(int32_t x, int32_t y, uint8_t nMode, const int8_t* v,
                           const uint8_t* pEarlier, const uint8_t* pLater, uint8_t* pOut) const {
    const int32_t W = int32_t(m_nWidth), H = int32_t(m_nHeight);
    const int32_t nAreaW = W;  // the destination is the frame
    const uint8_t* refs[2] = {pEarlier, pLater};
    const bool bUse[2] = {(nMode == 1 || nMode == 2) && pEarlier != nullptr,
                          (nMode == 255 || nMode == 2) && pLater != nullptr};
    std::memset(pOut, 0, 16 * 64);
    for (int k = 0; k < 2; ++k) {
        if (!bUse[k]) {
            continue;
        }
        const int32_t dx = v[2 * k], dy = v[2 * k + 1];
        // The shift rounds down and the low bit adds the half: dx = -3 is -2 whole pixels plus one
        // half. If the block would leave the frame, the whole-pixel part is dropped, but the
        // half-pixel part in nHalf still applies.
        int32_t sx = x + (dx >> 1), sy = y + (dy >> 1);
        if (sx < 0 || sy < 0 || sx + 16 > nAreaW || sy + 16 > H) {
            sx = x;
            sy = y;
        }
        const int nHalf = (dx & 1) + 2 * (dy & 1);
        // Samples outside the frame repeat its edge. Plain pointers: the
        // test sources build without optimisation and this runs per vector
        // tried.
        const uint8_t* pRef = refs[k];
        for (int32_t yy = 0; yy < 16; ++yy) {
            const int32_t y0 = std::clamp(sy + yy, 0, H - 1),
                          y1 = std::clamp(sy + yy + 1, 0, H - 1);
            const uint8_t* pRow0 = pRef + size_t(y0) * W * 4;
            const uint8_t* pRow1 = pRef + size_t(y1) * W * 4;
            for (int32_t xx = 0; xx < 16; ++xx) {
                const int32_t x0 = std::clamp(sx + xx, 0, W - 1);
                const int32_t x1 = std::clamp(sx + xx + 1, 0, W - 1);
                const uint8_t* pA = pRow0 + size_t(x0) * 4;
                const uint8_t* pB = pRow0 + size_t(x1) * 4;
                const uint8_t* pD = pRow1 + size_t(x0) * 4;
                const uint8_t* pE = pRow1 + size_t(x1) * 4;
                for (int c = 0; c < 4; ++c) {
                    const uint32_t a = pA[c], b = pB[c];
                    const uint32_t d = pD[c], e = pE[c];
                    // The diagonal case averages vertically, then horizontally, and rounds each
                    // time. With d = 1 and the other three 0 the result is 1, while a single
                    // rounded average of four would give 0.
                    uint8_t p = nHalf == 0   ? uint8_t(a)
                                : nHalf == 1 ? Avg(a, b)
                                : nHalf == 2 ? Avg(a, d)
                                             : Avg(Avg(a, d), Avg(b, e));
                    uint8_t& o = pOut[yy * 64 + xx * 4 + c];
                    o = (k == 1 && bUse[0]) ? Avg(o, p) : p;
                }
            }
        }
    }
}

// Chooses modes and vectors, writes the side information, transforms and quantises the picture or
// its difference to the prediction, and rebuilds the frame from the quantised values. Pictures and
// references have four bytes per pixel and no padding. A key frame uses no prediction; a
// bidirectional frame may use both references.
Bytes FrameEncoder::EncodeFrame(const uint8_t* pSource, const FrameOptions& options,
                                const uint8_t* pEarlier, const uint8_t* pLater,
                                Bytes* pReconstruction) {
    const uint32_t W = m_nWidth, H = m_nHeight, B = m_nBlocks, P = m_nPlanes;
    const uint32_t nTransform = options.bForceDct ? 1 : m_info.m_nTransformation;
    const uint32_t nCols = (W + 15) / 16, nRows = (H + 15) / 16;
    const bool bFull = m_info.m_nSampling == 0x40404;
    const bool bDiff = options.kind != FrameKind::Key;
    const uint8_t* pLaterRef = options.kind == FrameKind::Bidirectional ? pLater : nullptr;
    uint8_t quant[2][64];
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            // The step rises by 1 every four coefficients, so a base of 8 runs from 8 to 23.
            quant[t][k] = uint8_t(options.nQuantBase[t] + k / 4);
        }
    }
    // Modes and absolute vectors by a small half-pixel search.
    const size_t nMacroblocks = size_t(nCols) * nRows;
    std::vector<uint8_t> modes(nMacroblocks, 1);
    std::vector<int8_t> vectors(nMacroblocks * 4, 0);
    std::vector<uint8_t> prediction(16 * 64);
    // Sum of absolute differences over the first three bytes of each pixel; the fourth does not
    // count. Pixels past the picture repeat its last line and column, as the coded planes do
    // below.
    auto sad = [&](uint32_t c, uint32_t r, uint8_t m, const int8_t* v) {
        Predict(int32_t(c * 16), int32_t(r * 16), m, v, pEarlier, pLaterRef, prediction.data());
        uint64_t s = 0;
        const uint8_t* pPrediction = prediction.data();
        for (uint32_t y = 0; y < 16; ++y) {
            const uint32_t sy = std::min(r * 16 + y, H - 1);
            const uint8_t* pRow = pSource + size_t(sy) * W * 4;
            const uint8_t* pPredicted = pPrediction + y * 64;
            for (uint32_t x = 0; x < 16; ++x) {
                const uint32_t sx = std::min(c * 16 + x, W - 1);
                const uint8_t* pS = pRow + size_t(sx) * 4;
                const uint8_t* pP = pPredicted + x * 4;
                for (int k = 0; k < 3; ++k) {
                    const int32_t nDiff = int32_t(pS[k]) - pP[k];
                    s += uint64_t(nDiff < 0 ? -nDiff : nDiff);
                }
            }
        }
        return s;
    };
    // Given modes and vectors replace the search. Lists that are too short are filled up with mode
    // 1 and zero vectors, and longer ones are cut.
    if (bDiff && options.bModes && !options.forcedModes.empty()) {
        modes = options.forcedModes;
        vectors = options.forcedVectors;
        modes.resize(nMacroblocks, 1);
        vectors.resize(nMacroblocks * 4, 0);
    } else if (bDiff && options.bModes) {
        for (uint32_t r = 0; r < nRows; ++r) {
            for (uint32_t c = 0; c < nCols; ++c) {
                int8_t* v = &vectors[(size_t(r) * nCols + c) * 4];
                for (int k = 0; k < (pLaterRef ? 2 : 1); ++k) {
                    uint64_t best = UINT64_MAX;
                    int8_t bestV[2] = {0, 0};
                    // Tries every half-pixel offset up to nSearch in both directions, (2 * nSearch
                    // + 1)^2 predictions for each reference. The strict comparison keeps the first
                    // of equal candidates. nSearch must fit a signed byte.
                    for (int32_t dy = -options.nSearch; dy <= options.nSearch; ++dy) {
                        for (int32_t dx = -options.nSearch; dx <= options.nSearch; ++dx) {
                            int8_t t[4] = {0, 0, 0, 0};
                            t[2 * k] = int8_t(dx);
                            t[2 * k + 1] = int8_t(dy);
                            const uint64_t s = sad(c, r, k == 0 ? 1 : 255, t);
                            if (s < best) {
                                best = s;
                                bestV[0] = int8_t(dx);
                                bestV[1] = int8_t(dy);
                            }
                        }
                    }
                    v[2 * k] = bestV[0];
                    v[2 * k + 1] = bestV[1];
                }
                if (pLaterRef) {
                    uint64_t best = UINT64_MAX;
                    // The vectors of both references are found separately and then compared in all
                    // three modes. On a tie the earlier entry of this list wins, so mode 1 is
                    // preferred.
                    for (uint8_t m : {uint8_t(1), uint8_t(2), uint8_t(255)}) {
                        const uint64_t s = sad(c, r, m, v);
                        if (s < best) {
                            best = s;
                            modes[size_t(r) * nCols + c] = m;
                        }
                    }
                }
            }
        }
    }
    // The stream: header, marker, quantiser tables, scales, modes, vectors.
    MemoryOutput out;
    Orvix::MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&out);
    // Bit 0 says that modes and vectors follow, bit 1 that the frame is bidirectional, and bit 2
    // carries the filter option. A difference frame without bit 0 is still predicted, with mode 1
    // and zero vectors throughout.
    const uint32_t nByte1 = (options.bModes && bDiff ? 1 : 0) |
                            (options.kind == FrameKind::Bidirectional ? 2 : 0) |
                            (options.bFilter ? 4 : 0);
    Put(bits, 0x28, 8);
    Put(bits, nByte1, 8);
    Put(bits, options.bForceDct ? 1 : 0, 8);
    Put(bits, 0, 8);
    Put(bits, 0, 1);
    codec_test::HuffmanEncoder huffman(bits, 0);
    OrvixHuffmanTree tree;
    tree.Initialize();
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            huffman.EncodeSymbol(tree, quant[t][k], false);
        }
    }
    // Transformation 5 shows its blocks one macro block late, so it needs one more column and row
    // to bring out the last ones.
    const uint32_t nCodedCols = nCols + (nTransform == 5 ? 1 : 0);
    const uint32_t nCodedRows = nRows + (nTransform == 5 ? 1 : 0);
    std::vector<uint8_t> scales;
    for (uint32_t i = 0; i < nCodedCols * nCodedRows; ++i) {
        scales.push_back(uint8_t(options.nScale[0]));
        scales.push_back(uint8_t(options.nScale[1]));
    }
    codec_test::EncodeGammaRuns(bits, scales);
    if (nByte1 & 1) {
        codec_test::EncodeGammaRuns(bits, modes);
        // Differences: the inverse of the decoder's sums to the left, then
        // from above.
        std::vector<uint8_t> d(vectors.size());
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = uint8_t(vectors[i]);
        }
        for (uint32_t r = 0; r < nRows; ++r) {
            // Runs from right to left so that the left neighbour still holds its original value;
            // the rows below run upwards for the same reason. Differences wrap modulo 256: 3, 5, 4
            // becomes 3, 2, 255.
            for (uint32_t c = nCols; c-- > 1;) {
                for (int k = 0; k < 4; ++k) {
                    const size_t i = (size_t(r) * nCols + c) * 4 + k;
                    d[i] = uint8_t(d[i] - d[i - 4]);
                }
            }
        }
        for (uint32_t r = nRows; r-- > 1;) {
            for (size_t i = 0; i < size_t(nCols) * 4; ++i) {
                d[size_t(r) * nCols * 4 + i] =
                    uint8_t(d[size_t(r) * nCols * 4 + i] - d[size_t(r - 1) * nCols * 4 + i]);
            }
        }
        codec_test::EncodeGammaRuns(bits, d);
    }
    // Pixels of the picture in planes Y, U, V, A (Y unsigned, U and V
    // signed) or, for a difference frame, the halved differences to the
    // prediction.
    std::vector<int32_t> planes(4 * size_t(nCols) * 16 * nRows * 16);
    const size_t nPlaneSize = size_t(nCols) * 16 * nRows * 16;
    const size_t nStride = size_t(nCols) * 16;
    std::vector<uint8_t> predicted(nPlaneSize * 4, 0);
    if (bDiff) {
        for (uint32_t r = 0; r < nRows; ++r) {
            for (uint32_t c = 0; c < nCols; ++c) {
                const size_t i = size_t(r) * nCols + c;
                // Uses the final modes and vectors, so the prediction subtracted here is the one
                // the decoder will form. It is laid out over the padded size of whole macro
                // blocks.
                Predict(int32_t(c * 16), int32_t(r * 16), modes[i], &vectors[i * 4], pEarlier,
                        pLaterRef, prediction.data());
                for (uint32_t y = 0; y < 16; ++y) {
                    std::memcpy(&predicted[((r * 16 + y) * nStride + c * 16) * 4],
                                &prediction[y * 64], 64);
                }
            }
        }
    }
    for (uint32_t y = 0; y < nRows * 16; ++y) {
        for (uint32_t x = 0; x < nCols * 16; ++x) {
            const uint8_t* s = pSource + (size_t(std::min(y, H - 1)) * W + std::min(x, W - 1)) * 4;
            double b = s[0], g = s[1], rr = s[2], a = s[3];
            if (bDiff) {
                const uint8_t* p = &predicted[(size_t(y) * nStride + x) * 4];
                b -= p[0];
                g -= p[1];
                rr -= p[2];
                a -= p[3];
            }
            // The weights are chosen to invert the decoder's formulas: b = Y + 7U/4, r = Y + 3V/2
            // and g = Y - 3U/8 - 3V/4. For 0 to 255 input U stays within about 127.5 either way,
            // which suits a signed byte.
            const double Y = (14 * g + 3 * b + 7 * rr) / 24;
            const double U = 4 * (b - Y) / 7, V = 2 * (rr - Y) / 3;
            // Differences reach from -255 to 255, so they are halved to fit a signed byte; the
            // reconstruction doubles them again.
            const double f = bDiff ? 0.5 : 1.0;
            const size_t i = size_t(y) * nStride + x;
            planes[i] = int32_t(std::lround(Y * f));
            planes[nPlaneSize + i] = int32_t(std::lround(U * f));
            planes[2 * nPlaneSize + i] = int32_t(std::lround(V * f));
            planes[3 * nPlaneSize + i] = int32_t(std::lround(a * f));
        }
    }
    if (P == 1) {
        // A single plane holds the grey value.
        for (size_t i = 0; i < nPlaneSize; ++i) {
            // A difference of 255 halves to 127.5 and rounds to 128, one too many for a signed
            // byte, so it is held at 127.
            planes[i] = std::clamp(planes[i], bDiff ? -128 : 0, bDiff ? 127 : 255);
        }
    }
    // Blocks of one coded macro block: plane, and the block's top-left pixel
    // and step (2 for half-resolution colour).
    struct BlockPlace {
        uint32_t nPlane, nX, nY, nStep;
    };
    // Gives the position of block b in its macro block. With full sampling the planes follow each
    // other in fours. Otherwise blocks 0 to 3 are Y, 4 and 5 are U and V over the whole 16 x 16
    // area, and 6 to 9 are alpha. The reconstruction loop and sample rely on the same numbering.
    auto place = [&](uint32_t b, uint32_t mx, uint32_t my) {
        if (bFull || b < 4) {
            const uint32_t p = b / 4, q = b % 4;
            return BlockPlace{p, mx * 16 + (q % 2) * 8, my * 16 + (q / 2) * 8, 1};
        }
        if (b < 6) {
            return BlockPlace{b - 3, mx * 16, my * 16, 2};
        }
        const uint32_t q = b - 6;
        return BlockPlace{3, mx * 16 + (q % 2) * 8, my * 16 + (q / 2) * 8, 1};
    };
    // The 8 x 8 samples of a plane from (nX, nY) on, every nStep pixels
    // (the average of nStep x nStep), repeating the last line and column.
    auto blockSamples = [&](uint32_t nPlane, uint32_t nX, uint32_t nY, uint32_t nStep, int32_t* f) {
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                int32_t sum = 0;
                for (uint32_t yy = 0; yy < nStep; ++yy) {
                    for (uint32_t xx = 0; xx < nStep; ++xx) {
                        // The limit matters for transformation 5 at full sampling, where the extra
                        // column and row ask for blocks beyond the padded picture.
                        const uint32_t px =
                            std::min<uint32_t>(nX + x * nStep + xx, uint32_t(nStride - 1));
                        const uint32_t py = std::min<uint32_t>(nY + y * nStep + yy, nRows * 16 - 1);
                        sum += planes[nPlane * nPlaneSize + size_t(py) * nStride + px];
                    }
                }
                f[y * 8 + x] = sum / int32_t(nStep * nStep);
            }
        }
    };
    // Transformation 5 shows a block one position later (one macro block at
    // half-resolution colour, so two block positions for the full-resolution
    // planes) and runs the lapped step on it first: each plane's coefficients
    // come from the step's analysis of the coefficients of the blocks shown.
    std::vector<double> lapped[4];
    uint32_t nLappedCols[4] = {};
    if (nTransform == 5) {
        for (uint32_t p = 0; p < (P == 1 ? 1u : 4u); ++p) {
            if (p == 3 && P != 4) {
                continue;
            }
            const bool bHalfPlane = !bFull && (p == 1 || p == 2);
            const uint32_t nStep = bHalfPlane ? 2 : 1, nSide = bHalfPlane ? 1 : 2;
            // Counts blocks of this plane: two where a macro block is two blocks wide and the
            // delay is a whole macro block, otherwise one.
            const uint32_t nHidden = bFull || bHalfPlane ? 1 : 2;
            const uint32_t nGridCols = nCodedCols * nSide, nGridRows = nCodedRows * nSide;
            std::vector<double>& grid = lapped[p];
            grid.assign(size_t(nGridCols) * nGridRows * 64, 0.0);
            // Leaves the hidden rows and columns at zero and places the block shown at (0, 0) at
            // grid position (nHidden, nHidden). LappedAnalysis then spreads the wanted outputs
            // over the neighbouring blocks.
            for (uint32_t r = nHidden; r < nGridRows; ++r) {
                for (uint32_t a = nHidden; a < nGridCols; ++a) {
                    int32_t f[64];
                    blockSamples(p, (a - nHidden) * 8 * nStep, (r - nHidden) * 8 * nStep, nStep, f);
                    ForwardDct(f, &grid[(size_t(r) * nGridCols + a) * 64]);
                }
            }
            LappedAnalysis(grid.data(), nGridCols, nGridRows, nHidden);
            nLappedCols[p] = nGridCols;
        }
    }
    // The coefficients, macro block after macro block, and the decoder's
    // blocks through the kernels.
    Bytes coefficients;
    std::vector<int16_t> decoded(size_t(nCodedCols) * nCodedRows * 16 * 64, 0);
    for (uint32_t my = 0; my < nCodedRows; ++my) {
        for (uint32_t mx = 0; mx < nCodedCols; ++mx) {
            int8_t q[16][64] = {};
            for (uint32_t b = 0; b < B; ++b) {
                const BlockPlace bp = place(b, mx, my);
                double F[64];
                if (nTransform == 5) {
                    // Turns the pixel position back into a grid position; for half-resolution
                    // planes 16 pixels make one block.
                    const uint32_t a = bp.nX / (8 * bp.nStep), r = bp.nY / (8 * bp.nStep);
                    std::memcpy(F,
                                &lapped[bp.nPlane][(size_t(r) * nLappedCols[bp.nPlane] + a) * 64],
                                sizeof(F));
                } else {
                    int32_t f[64];
                    blockSamples(bp.nPlane, bp.nX, bp.nY, bp.nStep, f);
                    ForwardDct(f, F);
                }
                const int nTable = (bp.nPlane == 1 || bp.nPlane == 2) ? 1 : 0;
                const int8_t s = options.nScale[nTable];
                // An even scale s multiplies the step by 2^(s / 2), and odd ones lie between with
                // a factor of 3: s = 0, 1, 2, 3 give 1, 1.5, 2 and 3 times the table value plus
                // one, and -1 and -2 give 0.75 and 0.5. L holds the left shift and R the right
                // shift.
                const int32_t L = s >= 0 ? s >> 1 : 0;
                const int32_t R = s >= 0 ? (s & 1) : (s & 1) - (s >> 1);
                for (int k = 0; k < 64; ++k) {
                    int32_t Q = (quant[nTable][k] + 1) * ((s & 1) ? 3 : 1);
                    // The step is kept to 16 bits and can wrap to 0, as 256 << 8 does; the max in
                    // the next statement then avoids a division by zero.
                    Q = int32_t(uint16_t(Q << L));
                    const double dValue = F[kZigzag[k]] * double(1 << R) / std::max(Q, 1);
                    q[b][k] = int8_t(std::clamp<long>(std::lround(dValue), -128, 127));
                }
            }
            // DC prediction of transformation 1: later blocks of a group of
            // four relative to its first block.
            int8_t stored[16][64];
            std::memcpy(stored, q, sizeof(q));
            if (nTransform == 1) {
                std::vector<uint32_t> groups = {0};
                if (bFull) {
                    for (uint32_t g = 4; g < B; g += 4) {
                        groups.push_back(g);
                    }
                } else if (B == 10) {
                    groups.push_back(6);
                }
                for (uint32_t g : groups) {
                    for (uint32_t k = 1; k < 4; ++k) {
                        // The difference wraps to 8 bits and still adds up: -100 followed by 100
                        // is stored as -56, and -100 - 56 wraps back to 100. It is taken from q,
                        // which stays unchanged, so the first block's value is the true one for
                        // all three others.
                        stored[g + k][0] = int8_t(uint8_t(q[g + k][0] - q[g][0]));
                    }
                }
            }
            const size_t nBase = coefficients.size();
            coefficients.resize(nBase + 64 * B);
            for (uint32_t k = 0; k < 64; ++k) {
                for (uint32_t b = 0; b < B; ++b) {
                    // Interleaves the blocks, so that coefficient k of all B blocks comes before
                    // coefficient k + 1 of the first. This puts the zeros of the high frequencies
                    // together.
                    coefficients[nBase + k * B + b] = uint8_t(stored[b][k]);
                }
            }
            VSLBlockContext ctx{};
            ctx.nBlocksPerMacroblock = B;
            ctx.nSampling = m_info.m_nSampling;
            ctx.nDCPrediction = nTransform == 1;
            ctx.nFlags = VSL_CODEC_FOLDED_SCALE;
            ctx.nPlanes = P;
            std::memcpy(ctx.quantTables, quant, sizeof(quant));
            std::memcpy(ctx.zigzag, kZigzag, 64);
            // Room for 16 blocks is kept per macro block whatever B is, so later code can find a
            // block by a fixed stride.
            int16_t* pMb = &decoded[(size_t(my) * nCodedCols + mx) * 16 * 64];
            for (uint32_t b = 0; b < 16; ++b) {
                ctx.pBlocks[b] = pMb + b * 64;
            }
            // Dequantises the bytes just stored, including the DC prediction, so the
            // reconstruction starts from what the stream holds and not from the exact
            // coefficients.
            vslDequantizeMacroblock(&ctx, reinterpret_cast<const int8_t*>(&coefficients[nBase]),
                                    options.nScale[0], options.nScale[1]);
        }
    }
    huffman.Encode(coefficients);
    bits.Flush();

    // The reconstruction: the transforms (with the lapped step and its delay
    // for transformation 5), then the colour conversion and the prediction.
    std::vector<int16_t> vstore(size_t(nCodedCols) * 4 * 2 * 64, 0), hstore(4 * 2 * 64, 0);
    for (uint32_t my = 0; my < nCodedRows; ++my) {
        std::fill(hstore.begin(), hstore.end(), int16_t(0));
        for (uint32_t mx = 0; mx < nCodedCols; ++mx) {
            int16_t* pMb = &decoded[(size_t(my) * nCodedCols + mx) * 16 * 64];
            uint32_t b = 0;
            for (uint32_t p = 0; p < P; ++p) {
                const uint32_t nSide = (bFull || p == 0 || p == 3) ? 2 : 1;
                for (uint32_t i = 0; i < nSide; ++i) {
                    for (uint32_t k = 0; k < nSide; ++k, ++b) {
                        if (nTransform == 5) {
                            // The lapped step works on coefficients and must come before the
                            // inverse transform, which then replaces them with samples in the same
                            // place.
                            vslLappedStep8x8(pMb + b * 64, &hstore[(p * 2 + i) * 64],
                                             &vstore[((size_t(mx) * 4 + p) * 2 + k) * 64]);
                        }
                        vslInverseDCT8x8(pMb + b * 64, VSL_CODEC_INTEGER_TRANSFORM);
                    }
                }
            }
        }
    }
    // A sample of a plane at picture position (x, y), as the decoder shows it.
    auto sample = [&](uint32_t p, uint32_t x, uint32_t y) -> int32_t {
        uint32_t bx, by, nBlock, mxx, myy;
        const bool bHalf = !bFull && (p == 1 || p == 2);
        if (bHalf) {
            x /= 2;
            y /= 2;
        }
        const uint32_t nBlockSide = 8;
        bx = x / nBlockSide;
        by = y / nBlockSide;
        // Moves to the block in which this sample is shown under transformation 5, by the same
        // number of blocks as nHidden above.
        if (nTransform == 5) {
            if (bFull) {
                bx += 1;
                by += 1;
            } else {
                bx += bHalf ? 1 : 2;
                by += bHalf ? 1 : 2;
            }
        }
        const uint32_t nPer = bHalf ? 1 : 2;
        mxx = bx / nPer;
        myy = by / nPer;
        const uint32_t ix = bx % nPer, iy = by % nPer;
        if (bFull || p == 0) {
            nBlock = 4 * (bFull ? p : 0) + iy * 2 + ix;
        } else if (bHalf) {
            nBlock = 3 + p;
        } else {
            nBlock = 6 + iy * 2 + ix;
        }
        const int16_t v =
            decoded[((size_t(myy) * nCodedCols + mxx) * 16 + nBlock) * 64 + (y % 8) * 8 + x % 8];
        // Colour values and all differences are signed; Y and alpha of a key frame run from 0 to
        // 255.
        const bool bSigned = bDiff || bHalf || (bFull && (p == 1 || p == 2));
        return bSigned ? std::clamp<int32_t>(v, -128, 127) : std::clamp<int32_t>(v, 0, 255);
    };
    if (pReconstruction != nullptr) {
        pReconstruction->assign(size_t(W) * H * 4, 0);
        for (uint32_t y = 0; y < H; ++y) {
            for (uint32_t x = 0; x < W; ++x) {
                const int32_t Y = sample(0, x, y);
                const int32_t U = P >= 3 ? sample(1, x, y) : 0;
                const int32_t V = P >= 3 ? sample(2, x, y) : 0;
                const int32_t A = P == 4 ? sample(3, x, y) : (bDiff ? 0 : 255);
                uint8_t* o = &(*pReconstruction)[(size_t(y) * W + x) * 4];
                if (bDiff) {
                    const uint8_t* p = &predicted[(size_t(y) * nStride + x) * 4];
                    // A difference frame adds twice the decoded values to the prediction, so the
                    // factors are double those of the key frame: 14U / 4 in place of 7U / 4.
                    o[0] = Clamp255(p[0] + 2 * Y + ((14 * U) >> 2));
                    o[1] = Clamp255(p[1] + 2 * Y - ((6 * U + 12 * V) >> 3));
                    o[2] = Clamp255(p[2] + 2 * Y + 3 * V);
                    o[3] = P == 4 ? Clamp255(p[3] + 2 * A) : p[3];
                } else {
                    o[0] = Clamp255(Y + ((7 * U) >> 2));
                    o[1] = Clamp255(Y - ((3 * U + 6 * V) >> 3));
                    o[2] = Clamp255(Y + ((3 * V) >> 1));
                    o[3] = uint8_t(A);
                }
                // Without an alpha plane the result is opaque, whatever the prediction held.
                if (P != 4) {
                    o[3] = 255;
                }
            }
        }
    }
    return out.m_data;
}

}  // namespace MovieWriter
