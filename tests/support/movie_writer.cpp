#include "support/movie_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/chunk_bytes.h"

namespace MovieWriter {

using codec_test::MemoryOutput;
using Orvix::MGLSoundDecoder;

namespace {

void Put(Orvix::MGLEncodeBitStream& bits, uint32_t nValue, int n) {
    bits.PutBits(n == 32 ? nValue : nValue << (32 - n), n);
}

// The nearest value that the two byte planes can carry: the low byte's top
// bit is the sign.
int32_t PlaneRepresentable(int32_t v) {
    v = std::clamp(v, -32000, 32000);
    const int32_t r = v & 0xFF;
    const int32_t base = v - r;
    if (v >= 0 && r >= 128) {
        const int32_t lo = base + 127, hi = base + 256;
        return v - lo <= hi - v ? lo : hi;
    }
    if (v < 0 && r < 128) {
        const int32_t lo = base - 1, hi = base + 128;
        return v - lo <= hi - v ? lo : hi;
    }
    return v;
}

void PlaneBytes(int32_t v, uint8_t* pHigh, uint8_t* pLow) {
    const uint8_t nLow = uint8_t(v);
    *pLow = nLow;
    *pHigh = uint8_t((v >> 8) ^ (nLow >= 128 ? -1 : 0));
}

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

SoundEncoder::SoundEncoder(const Orvix::MGL_SOUND_INFO& info, const SoundOptions& options)
    : m_info(info), m_options(options), m_bits(0x4000), m_orvix(&m_bits) {}

SoundEncoder::~SoundEncoder() = default;

void SoundEncoder::BeginPacket(bool bKey) {
    m_out = std::make_unique<MemoryOutput>();
    m_bits.AttachOutputStream(m_out.get());
    if (m_info.m_nArchitecture == -1 || m_info.m_nArchitecture == -4) {
        if (bKey || !m_huffman) {
            m_huffman = std::make_unique<codec_test::HuffmanEncoder>(m_bits, 1);
        }
    }
}

Bytes SoundEncoder::EndPacket() {
    m_bits.Flush();
    return m_out->m_data;
}

Bytes SoundEncoder::EncodePacket(const void* pSamples, uint32_t s, bool bKey,
                                 Bytes* pReconstruction) {
    if (m_info.m_nTransformation == Orvix::MGL_SOUND_LOSSLESS) {
        return EncodeLossless(pSamples, s, bKey, pReconstruction);
    }
    return EncodeTransform(static_cast<const int16_t*>(pSamples), s, bKey, pReconstruction);
}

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
                const uint16_t d = uint16_t(nStep - nPreviousStep);
                nPrevious = v;
                nPreviousStep = nStep;
                low[i] = uint8_t(d);
                high[i] = uint8_t((d >> 8) ^ (low[i] >= 128 ? 0xFF : 0));
            }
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

std::vector<SoundEncoder::SubBlock> SoundEncoder::Schedule(
    const std::vector<uint8_t>& codes) const {
    const uint32_t D = m_info.m_nSubbandDegree;
    std::vector<SubBlock> list;
    int32_t nPrevious = -1;
    for (uint32_t b = 0; b < codes.size(); ++b) {
        const uint32_t k = codes[b];
        const bool bChanged = b == 0 || int32_t(k) != nPrevious;
        if (b != 0 && bChanged) {
            list.push_back({2, D - uint32_t(nPrevious), b, {}});
        }
        for (uint32_t i = 0; i < (1u << k); ++i) {
            list.push_back({i == 0 && bChanged ? 0 : 1, D - k, b, {}});
        }
        nPrevious = int32_t(k);
    }
    list.push_back({2, D - uint32_t(nPrevious), uint32_t(codes.size()), {}});
    return list;
}

Bytes SoundEncoder::EncodeTransform(const int16_t* pSamples, uint32_t s, bool bKey,
                                    Bytes* pReconstruction) {
    const uint32_t c = m_info.m_nChannels, D = m_info.m_nSubbandDegree, n = 1u << D;
    const bool bJoint = m_info.m_nTransformation == Orvix::MGL_SOUND_TRANSFORM_JOINT && c == 2;
    const uint32_t B = (s + n - 1) / n;
    const uint32_t nGroups = bJoint ? 1 : c;
    const uint32_t nGroupChannels = bJoint ? 2 : 1;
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
            uint32_t k = m_options.degreeCodes[(b + g) % nPattern] & 3;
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
                if (list[j].nKind == 0) {
                    continue;
                }
                std::memcpy(temp.data(), y.data() + nPosition, m * sizeof(float));
                std::vector<float> Y(m);
                Orvix::mglFastDCT(Y.data(), temp.data(), work.data(), list[j].nDegree);
                for (uint32_t i = 0; i < m; ++i) {
                    Y[i] *= 2.0f / float(m);
                }
                for (uint32_t i = 0; i < m; i += 2) {
                    o[j][i + 1] = (Y[i] - Y[i + 1]) / 2.0f;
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
                        x[i] = e[j][i] + o[j][i + 1];
                        x[i + 1] = e[j][i] - o[j][i + 1];
                    } else {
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
                nScale = std::max(nScale, long(std::ceil(fNeeded / 127.0f)));
            }
            sb.entry.nScale = uint16_t(std::clamp(nScale, 1L, 65535L));
            sb.entry.nRotation = bJoint ? (sb.nKind == 1 ? m_options.nMiddleRotation & 15
                                                         : m_options.nEdgeRotation & 3)
                                        : 0;
            if (bJoint) {
                float fCos[2], fSin[2];
                JointAngles(sb.nKind, sb.entry.nRotation, fCos, fSin);
                for (uint32_t i = 0; i < m; ++i) {
                    const float l = desired[0][j][i], rr = desired[1][j][i];
                    desired[0][j][i] = l * fCos[i & 1] + rr * fSin[i & 1];
                    desired[1][j][i] = rr * fCos[i & 1] - l * fSin[i & 1];
                }
            }
            Orvix::mglSoundDequantizationFactors(factors.data(), sb.nDegree, sb.entry.nWeight,
                                                 sb.entry.nScale);
            for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
                std::vector<int32_t>& stream = streams[ch0 + gc];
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
                    L[i] = l * fCos[i & 1] - rr * fSin[i & 1];
                    R[i] = rr * fCos[i & 1] + l * fSin[i & 1];
                }
            }
            for (uint32_t gc = 0; gc < nGroupChannels; ++gc) {
                float* p = sb.nKind == 0 ? P[gc].data() : x[gc].data();
                Orvix::mglLappedRotation(p, Orvix::mglSoundRotationTable(sb.nDegree), sb.nDegree);
                if (sb.nKind == 0) {
                    for (uint32_t i = 0; i < m; i += 2) {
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
    auto putEntry = [&](const SubBlock& sb) {
        if (bJoint) {
            Put(m_bits, sb.entry.nRotation, sb.nKind == 1 ? 4 : 2);
        }
        Put(m_bits, sb.entry.nWeight, 32);
        Put(m_bits, sb.entry.nScale, 16);
    };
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
            Orvix::mglRoundFloatToInt16(recon[ch].data(), s, pOut + ch, int32_t(c));
        }
    }
    return EndPacket();
}

// ------------------------------------------------------------------ files

StreamRecord SoundRecord(const Bytes& body, uint32_t nSamples, bool bKey) {
    StreamRecord r{"SoundStm", {}};
    QgxTest::AppendU32(r.body, bKey ? Orvix::MGL_SOUND_PACKET_KEY : 0);
    QgxTest::AppendU32(r.body, nSamples);
    r.body.insert(r.body.end(), body.begin(), body.end());
    return r;
}

Bytes WriteMovieFile(const MovieFile& movie) {
    using QgxTest::ChunkRecord;
    Bytes header;
    auto add = [&](const Bytes& b) { header.insert(header.end(), b.begin(), b.end()); };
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
